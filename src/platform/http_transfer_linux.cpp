#include "platform/http_transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/mutex.hpp"

namespace tolvera {
namespace {

// Trust anchors that tests put in place of the system's; empty: the system's.
struct TrustAnchors {
    Mutex mu;
    std::string pemFile GUARDED_BY(mu);
};

TrustAnchors& trustAnchors() {
    static TrustAnchors* anchors = new TrustAnchors();
    return *anchors;
}

// The process-wide client: libcurl initialised once and one share of connections, TLS sessions
// and DNS answers, so requests from any thread reuse connections to the service.
class SharedClient {
public:
    SharedClient() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    SharedClient(const SharedClient&) = delete;
    SharedClient& operator=(const SharedClient&) = delete;
    // Never destroyed: detached work may still be finishing when the process exits.
    CURLSH* share() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedClient*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
    }
    static constexpr std::size_t kLocks = 16;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLocks> locks_;
};

SharedClient& sharedClient() {
    static SharedClient* client = new SharedClient();
    return *client;
}

struct Transfer {
    const HttpBodyStart* onStart;
    const HttpBodySink* onData;
    long status = 0;
    bool locationSeen = false;
    bool headersDone = false;
    std::optional<Error> refused;
    bool stoppedOnPurpose = false;

    static std::size_t header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim answer (100 Continue) or the final one.
            auto sp = line.find(' ');
            t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
            t->locationSeen = false;
            return line.size();
        }
        if (line.size() >= 9) {
            std::string name(line.substr(0, 9));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (name == "location:") t->locationSeen = true;
        }
        if (line == "\r\n" || line == "\n") {
            if (t->status >= 100 && t->status < 200) return line.size();
            // libcurl fails a refused tunnel by itself: what comes here came through it.
            t->refused = refusedAnswer(t->status, t->locationSeen, false);
            if (t->refused) return 0;  // aborts the transfer
            t->headersDone = true;
            if (!(*t->onStart)(t->status)) {
                t->stoppedOnPurpose = true;
                return 0;
            }
        }
        return line.size();
    }

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::size_t n = size * count;
        if (!(*t->onData)(std::string_view(data, n))) {
            t->stoppedOnPurpose = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }
};

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpOutcome httpTransfer(const ContextPtr& ctx, const HttpRequest& request, const HttpBodyStart& onStart,
                         const HttpBodySink& onData) {
    SharedClient& client = sharedClient();
    auto time = transferTime(*ctx, request);
    if (!time) return {0, time.error()};
    const auto timeout = *time;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return {0, Error{kClientUnavailable}};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& h : request.headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
    // libcurl would otherwise add headers of its own beyond the ones the caller asked for.
    headers.reset(curl_slist_append(headers.release(), "Accept:"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    Transfer t{&onStart, &onData};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_SHARE, client.share());
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    std::string caFile;
    {
        TrustAnchors& anchors = trustAnchors();
        MutexLock lock(anchors.mu);
        caFile = anchors.pemFile;
    }
    if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the service's: it never reaches the callbacks, and a
    // refused tunnel fails the transfer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    }
    curl_multi_add_handle(multi.get(), e);

    // Cancelling the context wakes the poll below at once.
    CURLM* m = multi.get();
    auto hook = ctx->onCancel([m] { curl_multi_wakeup(m); });

    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        bool finished = false;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        if (ctx->done()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    hook.reset();
    curl_multi_remove_handle(m, e);

    if (t.refused) return {0, *t.refused};
    if (t.stoppedOnPurpose) return {t.status, std::nullopt};
    if (result != CURLE_OK) {
        return failedTransfer(t.headersDone, t.status,
                              result == CURLE_ABORTED_BY_CALLBACK ? kRequestCancelled : curl_easy_strerror(result));
    }
    if (!t.headersDone) return {0, Error{kNoAnswer}};
    return {t.status, std::nullopt};
}

void setHttpTrustAnchorsForTesting(std::string pemFile) {
    TrustAnchors& anchors = trustAnchors();
    MutexLock lock(anchors.mu);
    anchors.pemFile = std::move(pemFile);
}

}  // namespace tolvera
