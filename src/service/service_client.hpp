#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_decode.hpp"

namespace tolvera {

inline constexpr const char* kNoConnection = "서버 연결을 확인하세요";
inline constexpr const char* kBadAnswer = "서버 응답 형식이 올바르지 않습니다";
inline constexpr const char* kTooLarge = "response too large";
inline constexpr std::size_t kMaxAnswerBytes = 1'048'576;

// The service origin ("https://host[:port]", no trailing slash). Fixed by the build; tests may
// point it at a loopback server before they make requests.
const std::string& serviceOrigin();
void setServiceOriginForTesting(std::string origin);

struct ApiResult {
    std::int64_t status = 0;     // HTTP status, 0 when no answer arrived
    std::optional<Error> error;  // absent on success
    bool ok() const { return !error; }
};

// The one door to the service. Sends GET (no body) or POST (JSON body) to origin + path with the
// bearer token when it is not empty. When `answer` is given and the status is 2xx other than 204,
// the body (at most 1 MiB) is stored there undecoded; otherwise no body byte is read.
ApiResult apiRaw(const ContextPtr& ctx, std::string_view path, std::string_view token,
                 const std::optional<nlohmann::json>& body, std::string* answer);

// apiRaw, then decodes the answer into `target` (lenient: unknown keys ignored, missing keys keep
// zero values). A 204 answer, or an error, leaves `target` untouched.
template <class T>
ApiResult api(const ContextPtr& ctx, std::string_view path, std::string_view token,
              const std::optional<nlohmann::json>& body = std::nullopt, T* target = nullptr) {
    if (!target) return apiRaw(ctx, path, token, body, nullptr);
    std::string raw;
    ApiResult r = apiRaw(ctx, path, token, body, &raw);
    if (!r.ok() || r.status == 204) return r;
    auto decoded = decodeJson<T>(raw, kBadAnswer);
    if (!decoded) return {r.status, decoded.error()};
    *target = std::move(*decoded);
    return r;
}

inline ApiResult api(const ContextPtr& ctx, std::string_view path, std::string_view token,
                     const std::optional<nlohmann::json>& body = std::nullopt) {
    return apiRaw(ctx, path, token, body, nullptr);
}

}  // namespace tolvera
