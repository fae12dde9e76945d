#include "platform/http_transfer.hpp"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32.hpp"

// Needs winhttp.
namespace tolvera {
namespace {

using Clock = std::chrono::steady_clock;

// Feature bits and values that older MinGW headers lack.
#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif

constexpr std::size_t kReadChunk = 64 * 1024;

std::string winhttpErrorText(DWORD code) {
    return win::errorText(code, GetModuleHandleW(L"winhttp.dll"));
}

struct HandleCloser {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using UniqueInternet = std::unique_ptr<void, HandleCloser>;

// The process-wide session: WinHTTP keeps its connection pool per session, so one session lets
// requests from every thread reuse connections to the service. Asynchronous, so that a cancelled
// request can be abandoned at once by closing its handle.
class SharedSession {
public:
    SharedSession() {
        // Windows 8.1 and later resolve the system's proxy settings, automatic configuration
        // included, by themselves; older systems refuse this access type.
        session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (!session_) {
            resolveProxyPerRequest_ = true;
            session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        }
        if (!session_) {
            openError_ = GetLastError();
            return;
        }
        // TLS 1.2 and newer only; a system that knows no TLS 1.3 keeps its own choice for it.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
        if (!WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
            WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
        }
    }
    SharedSession(const SharedSession&) = delete;
    SharedSession& operator=(const SharedSession&) = delete;
    // Never closed: detached work may still be finishing when the process exits.

    HINTERNET handle() const { return session_; }
    DWORD openError() const { return openError_; }

    // Applies the current user's proxy settings to `request` where the system does not do so by
    // itself (before Windows 8.1). Settings are read for every request, so changes apply at once.
    void applyProxy(HINTERNET request, const std::wstring& url) {
        if (!resolveProxyPerRequest_) return;
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
        if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
        struct Free {
            WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& c;
            ~Free() {
                if (c.lpszAutoConfigUrl) GlobalFree(c.lpszAutoConfigUrl);
                if (c.lpszProxy) GlobalFree(c.lpszProxy);
                if (c.lpszProxyBypass) GlobalFree(c.lpszProxyBypass);
            }
        } freeIe{ie};

        if (ie.fAutoDetect || ie.lpszAutoConfigUrl) {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (ie.lpszAutoConfigUrl) {
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
            } else {
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            if (HINTERNET resolver = resolverSession();
                resolver && WinHttpGetProxyForUrl(resolver, url.c_str(), &options, &info)) {
                WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
                if (info.lpszProxy) GlobalFree(info.lpszProxy);
                if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
                return;
            }
            // No script found or it failed: the manual settings below, if any, still apply.
        }
        if (ie.lpszProxy) {
            WINHTTP_PROXY_INFO info{};
            info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            info.lpszProxy = ie.lpszProxy;
            info.lpszProxyBypass = ie.lpszProxyBypass;
            WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        }
    }

private:
    // The proxy script runs in a synchronous session of its own.
    HINTERNET resolverSession() {
        std::call_once(resolverOnce_, [this] {
            resolver_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
        });
        return resolver_;
    }

    HINTERNET session_ = nullptr;
    DWORD openError_ = 0;
    bool resolveProxyPerRequest_ = false;
    std::once_flag resolverOnce_;
    HINTERNET resolver_ = nullptr;
};

SharedSession& sharedSession() {
    static SharedSession* session = new SharedSession();
    return *session;
}

// What the status callback shares with the transfer. It is owned jointly by the transfer and by
// the request handle, whose closing releases the handle's share: a transfer that gives up
// (cancelled, timed out) returns at once while WinHTTP may still complete the abandoned operation
// into this record.
struct Exchange {
    Exchange() : completed(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    win::UniqueHandle completed;  // auto-reset: set once per finished operation
    std::string body;             // the request body, alive as long as WinHTTP may send it
    std::vector<char> buffer = std::vector<char>(kReadChunk);

    std::mutex mu;
    DWORD lastEvent = 0;          // the WINHTTP_CALLBACK_STATUS_* that completed the operation
    DWORD error = 0;              // with REQUEST_ERROR
    DWORD bytes = 0;              // with READ_COMPLETE and DATA_AVAILABLE
    DWORD secureFailure = 0;      // flags of a failed TLS handshake
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
    if (!holder) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete holder;
        return;
    }
    Exchange& x = **holder;
    std::lock_guard lock(x.mu);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info && length >= sizeof(DWORD)) x.secureFailure = *static_cast<DWORD*>(info);
        return;  // REQUEST_ERROR follows
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        x.error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        x.bytes = length;
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        x.bytes = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
        break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    default:
        return;
    }
    x.lastEvent = status;
    SetEvent(x.completed.get());
}

// One request on the shared session, driven from the caller's thread.
class Transfer {
public:
    Transfer(const ContextPtr& ctx, Clock::time_point deadline) : ctx_(ctx), deadline_(deadline) {
        cancelled_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }

    HttpOutcome run(const HttpRequest& request, const HttpBodyStart& onStart, const HttpBodySink& onData);

private:
    enum class Wait { Done, Cancelled, TimedOut };

    // Waits for the operation just started, the context's end or the deadline.
    Wait wait() {
        HANDLE handles[2] = {exchange_->completed.get(), cancelled_.get()};
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return Wait::TimedOut;
            DWORD ms = static_cast<DWORD>(std::min<long long>(left.count(), 60'000));
            DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms);
            if (r == WAIT_OBJECT_0) return Wait::Done;
            if (r == WAIT_OBJECT_0 + 1 || r == WAIT_FAILED || ctx_->done()) return Wait::Cancelled;
        }
    }

    // The operation's failure, or 0 when it completed with `expected`.
    DWORD outcome(DWORD expected) {
        std::lock_guard lock(exchange_->mu);
        if (exchange_->lastEvent == expected) return 0;
        return exchange_->error ? exchange_->error : ERROR_WINHTTP_INTERNAL_ERROR;
    }

    std::string failureText(DWORD code) {
        if (code == ERROR_WINHTTP_SECURE_FAILURE) {
            std::lock_guard lock(exchange_->mu);
            if (exchange_->secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
                return "certificate does not name the server";
            if (exchange_->secureFailure & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
                return "certificate expired or not yet valid";
            if (exchange_->secureFailure & (WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
                                            WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED |
                                            WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED))
                return "certificate not trusted";
        }
        return winhttpErrorText(code);
    }

    DWORD completedBytes() {
        std::lock_guard lock(exchange_->mu);
        return exchange_->bytes;
    }

    std::optional<long> queryStatus(HINTERNET request) {
        DWORD status = 0, size = sizeof status;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return std::nullopt;
        return static_cast<long>(status);
    }

    bool hasHeader(HINTERNET request, DWORD which) {
        DWORD size = 0;
        WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX);
        return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    }

    std::optional<std::uint64_t> contentLength(HINTERNET request) {
        wchar_t text[32];
        DWORD size = sizeof text;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return std::nullopt;
        wchar_t* end = nullptr;
        unsigned long long n = wcstoull(text, &end, 10);
        if (end == text || *end != L'\0') return std::nullopt;
        return n;
    }

    // An https answer that arrived without TLS came from a proxy refusing the tunnel, not from
    // the server.
    bool cameOverTls(HINTERNET request) {
        const CERT_CONTEXT* cert = nullptr;
        DWORD size = sizeof cert;
        if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
        CertFreeCertificateContext(cert);
        return true;
    }

    ContextPtr ctx_;
    Clock::time_point deadline_;
    win::UniqueHandle cancelled_;
    std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
};

HttpOutcome Transfer::run(const HttpRequest& request, const HttpBodyStart& onStart, const HttpBodySink& onData) {
    SharedSession& session = sharedSession();
    if (!session.handle()) return {0, Error{winhttpErrorText(session.openError())}};
    if (!cancelled_ || !exchange_->completed) return {0, Error{kClientUnavailable}};

    auto wideUrl = win::toWide(request.url);
    if (!wideUrl) return {0, Error{"invalid address"}};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(wideUrl->c_str(), 0, 0, &parts)) return {0, Error{"invalid address"}};
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return {0, Error{"invalid address"}};
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The extra information runs on to the fragment, which belongs to the client and never goes
    // to the server.
    if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);
    if (target.empty()) target = L"/";
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    UniqueInternet connection(WinHttpConnect(session.handle(), host.c_str(), parts.nPort, 0));
    if (!connection) return {0, Error{winhttpErrorText(GetLastError())}};
    auto method = win::toWide(request.method);
    if (!method) return {0, Error{"invalid method"}};
    UniqueInternet handle(WinHttpOpenRequest(connection.get(), method->c_str(), target.c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             secure ? WINHTTP_FLAG_SECURE : 0));
    if (!handle) return {0, Error{winhttpErrorText(GetLastError())}};
    HINTERNET req = handle.get();

    // From here the handle holds a share of the exchange until it closes.
    auto* holder = new std::shared_ptr<Exchange>(exchange_);
    DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(holder);
    if (WinHttpSetStatusCallback(req, &onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                         WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue)) {
        DWORD err = GetLastError();
        delete holder;
        WinHttpSetStatusCallback(req, nullptr, 0, 0);
        return {0, Error{winhttpErrorText(err)}};
    }

    // Redirects are answered, never followed; no cookie store.
    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // Each phase on its own may take the whole limit; the waits below bound the total.
    auto limitMs = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    int phase = static_cast<int>(std::clamp<long long>(limitMs, 1, INT_MAX));
    WinHttpSetTimeouts(req, phase, phase, phase, phase);
    session.applyProxy(req, *wideUrl);

    std::wstring headers;
    for (const auto& h : request.headers) {
        auto wide = win::toWide(h);
        if (!wide) return {0, Error{"invalid header"}};
        headers += *wide;
        headers += L"\r\n";
    }
    if (request.body) exchange_->body = *request.body;
    DWORD bodySize = static_cast<DWORD>(exchange_->body.size());

    auto hook = ctx_->onCancel([event = cancelled_.get()] { SetEvent(event); });

    long status = 0;
    bool headersDone = false;
    // Gives up on the exchange: closing the handle aborts whatever WinHTTP still has under way.
    auto giveUp = [&](std::string text) -> HttpOutcome {
        handle.reset();
        return failedTransfer(headersDone, status, std::move(text));
    };
    auto waitFailure = [&](Wait w) { return giveUp(w == Wait::Cancelled ? kRequestCancelled : "request timed out"); };

    if (!WinHttpSendRequest(req, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()),
                            bodySize ? exchange_->body.data() : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize,
                            contextValue))
        return giveUp(failureText(GetLastError()));
    if (Wait w = wait(); w != Wait::Done) return waitFailure(w);
    if (DWORD err = outcome(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) return giveUp(failureText(err));

    if (!WinHttpReceiveResponse(req, nullptr)) return giveUp(failureText(GetLastError()));
    if (Wait w = wait(); w != Wait::Done) return waitFailure(w);
    if (DWORD err = outcome(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)) return giveUp(failureText(err));

    auto answered = queryStatus(req);
    if (!answered) return giveUp(kNoAnswer);
    const bool withoutTls = secure && !cameOverTls(req);
    // Where a redirect would go matters only for a redirect.
    const bool hasLocation = isRedirect(*answered) && hasHeader(req, WINHTTP_QUERY_LOCATION);
    if (auto refused = refusedAnswer(*answered, hasLocation, withoutTls)) return giveUp(std::move(refused->text));
    status = *answered;
    headersDone = true;
    if (!onStart(status)) return {status, std::nullopt};

    // WinHTTP reports an answer cut short before its stated length as a plain end of the body.
    auto expected = request.method == "HEAD" ? std::optional<std::uint64_t>() : contentLength(req);
    std::uint64_t received = 0;
    for (;;) {
        // Asking what is there first keeps every read short of blocking: a read for more than has
        // arrived may wait inside WinHTTP where no cancel reaches it.
        if (!WinHttpQueryDataAvailable(req, nullptr)) return giveUp(failureText(GetLastError()));
        if (Wait w = wait(); w != Wait::Done) return waitFailure(w);
        if (DWORD err = outcome(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE)) return giveUp(failureText(err));
        DWORD available = completedBytes();
        if (available == 0) break;
        DWORD want = std::min<DWORD>(available, static_cast<DWORD>(exchange_->buffer.size()));
        if (!WinHttpReadData(req, exchange_->buffer.data(), want, nullptr)) return giveUp(failureText(GetLastError()));
        if (Wait w = wait(); w != Wait::Done) return waitFailure(w);
        if (DWORD err = outcome(WINHTTP_CALLBACK_STATUS_READ_COMPLETE)) return giveUp(failureText(err));
        DWORD n = completedBytes();
        if (n == 0) break;
        received += n;
        if (!onData(std::string_view(exchange_->buffer.data(), n))) return {status, std::nullopt};
    }
    if (expected && received < *expected) return giveUp("connection closed before the end of the answer");
    return {status, std::nullopt};
}

}  // namespace

HttpOutcome httpTransfer(const ContextPtr& ctx, const HttpRequest& request, const HttpBodyStart& onStart,
                         const HttpBodySink& onData) {
    auto time = transferTime(*ctx, request);
    if (!time) return {0, time.error()};
    Transfer transfer(ctx, Clock::now() + *time);
    return transfer.run(request, onStart, onData);
}

}  // namespace tolvera
