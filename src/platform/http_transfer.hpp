#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tolvera {

// How long one exchange may take unless its request says otherwise.
inline constexpr std::chrono::milliseconds kHttpTimeout{30'000};

// One HTTP exchange for the process-wide client.
struct HttpRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent when present
    std::chrono::milliseconds timeout = kHttpTimeout;
};

// Called once with the final status, before any body byte; returns whether to read the body.
using HttpBodyStart = std::function<bool(long status)>;
// Called with each chunk of the body; returns false to stop reading early (not a failure).
using HttpBodySink = std::function<bool(std::string_view chunk)>;

struct HttpOutcome {
    long status = 0;             // 0 when no answer arrived
    std::optional<Error> error;  // a transport failure before the answer, or a failed body read
};

inline constexpr const char* kRedirectRefused = "redirect refused";
inline constexpr const char* kProxyAuthenticationRequired = "proxy authentication required";
inline constexpr const char* kContextEnded = "context ended";
inline constexpr const char* kRequestCancelled = "request cancelled";
inline constexpr const char* kNoAnswer = "no answer";
inline constexpr const char* kClientUnavailable = "http client unavailable";

// Performs one request with the shared client: connections are reused across calls and threads,
// redirects are refused ("redirect refused", status 0), there is no cookie store, and the system's
// proxy settings and trusted roots apply; a proxy's own answer (a refused tunnel, a demand for
// credentials) is a transport failure with status 0, never the service's status. The request ends
// with the context, promptly. Platform units: http_transfer_linux.cpp (libcurl),
// http_transfer_windows.cpp (WinHTTP).
HttpOutcome httpTransfer(const ContextPtr& ctx, const HttpRequest& request, const HttpBodyStart& onStart,
                         const HttpBodySink& onData);

// The rules both clients follow (http_transfer.cpp).

// How long an exchange may take: the request's limit, cut to what is left of the context;
// kContextEnded when nothing is.
Result<std::chrono::milliseconds> transferTime(const Context& ctx, const HttpRequest& request);

// Whether `status` is a redirect (which the clients never follow).
bool isRedirect(long status);

// What the client makes of a final answer's head before its body, in this order: a demand for
// proxy credentials, an https answer that came without TLS (a proxy refusing the tunnel), a
// redirect that names where to go. Each is a transport failure; std::nullopt lets the answer through.
std::optional<Error> refusedAnswer(long status, bool hasLocation, bool cameWithoutTls);

// A transfer that failed: once the answer's head was taken, a failed body read of a real answer
// (its status kept); before, no answer (status 0).
HttpOutcome failedTransfer(bool headTaken, long status, std::string text);

// Tests of TLS against a loopback server: trust only the certificates in this PEM file (empty:
// the system's roots again). The libcurl client only.
void setHttpTrustAnchorsForTesting(std::string pemFile);

}  // namespace tolvera
