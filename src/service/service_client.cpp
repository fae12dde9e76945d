#include "service/service_client.hpp"

#include "base/settings.hpp"
#include "platform/http_transfer.hpp"

namespace tolvera {
namespace {

std::string& originValue() {
    static std::string origin = settings::kServiceOrigin;
    return origin;
}

}  // namespace

const std::string& serviceOrigin() { return originValue(); }
void setServiceOriginForTesting(std::string origin) { originValue() = std::move(origin); }

ApiResult apiRaw(const ContextPtr& ctx, std::string_view path, std::string_view token,
                 const std::optional<nlohmann::json>& body, std::string* answer) {
    HttpRequest request;
    request.url = serviceOrigin() + std::string(path);
    if (body) {
        try {
            request.body = body->dump();
        } catch (const std::exception& e) {
            return {0, Error{e.what()}};
        }
        request.method = "POST";
        request.headers.push_back("Content-Type: application/json");
    }
    if (!token.empty()) request.headers.push_back("Authorization: Bearer " + std::string(token));

    bool tooLarge = false;
    auto onStart = [&](long status) {
        return answer && status >= 200 && status <= 299 && status != 204;
    };
    auto onData = [&](std::string_view chunk) {
        // Keep one byte beyond the limit, which is how an oversized answer shows itself.
        std::size_t room = kMaxAnswerBytes + 1 - answer->size();
        answer->append(chunk.substr(0, room));
        if (answer->size() > kMaxAnswerBytes) {
            tooLarge = true;
            return false;
        }
        return true;
    };
    HttpOutcome out = httpTransfer(ctx, request, onStart, onData);
    if (out.status == 0) return {0, Error{kNoConnection}};
    if (out.status < 200 || out.status > 299) {
        return {out.status, Error{"서버가 요청을 거부했습니다 (HTTP " + std::to_string(out.status) + ")"}};
    }
    if (out.error) return {out.status, out.error};
    if (tooLarge) return {out.status, Error{kTooLarge}};
    return {out.status, std::nullopt};
}

}  // namespace tolvera
