#include "platform/http_transfer.hpp"

#include <algorithm>

namespace tolvera {

Result<std::chrono::milliseconds> transferTime(const Context& ctx, const HttpRequest& request) {
    auto timeout = request.timeout;
    if (auto left = ctx.remaining()) {
        timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    if (ctx.done() || timeout <= std::chrono::milliseconds::zero()) return fail(kContextEnded);
    return timeout;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<Error> refusedAnswer(long status, bool hasLocation, bool cameWithoutTls) {
    // A proxy's answer is never the service's.
    if (status == 407) return Error{kProxyAuthenticationRequired};
    if (cameWithoutTls) return Error{"proxy refused the connection (HTTP " + std::to_string(status) + ")"};
    if (isRedirect(status) && hasLocation) return Error{kRedirectRefused};
    return std::nullopt;
}

HttpOutcome failedTransfer(bool headTaken, long status, std::string text) {
    return {headTaken ? status : 0, Error{std::move(text)}};
}

}  // namespace tolvera
