#include "service/login.hpp"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/settings.hpp"
#include "core/app_shell.hpp"
#include "service/login_url.hpp"
#include "service/service_client.hpp"
#include "service/slots.hpp"

namespace tolvera {
namespace {

constexpr const char* kUpdateFirst = "업데이트 확인을 먼저 완료하세요";
constexpr const char* kLoginStarted = "브라우저에서 네이버 로그인을 완료하세요";
constexpr const char* kNoRandom = "로그인을 시작하지 못했습니다";
constexpr const char* kBadAuthUrl = "로그인 주소 검증에 실패했습니다";
constexpr const char* kNoBrowser = "브라우저를 열지 못했습니다";
constexpr const char* kLoginEnded = "로그인이 취소되었거나 시간이 초과되었습니다";
constexpr const char* kBadToken = "로그인 응답을 확인하지 못했습니다";
constexpr const char* kLoginDone = "네이버 로그인 완료";
constexpr const char* kLoginDoneNoSlots = "로그인 완료 · 슬롯 조회는 새로고침해 주세요";
constexpr const char* kLoggedOut = "로그아웃했습니다";

constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kTokenLength = 43;

struct StartAnswer {
    std::string flow;
    std::string authorization_url;
};

void from_json(const nlohmann::json& j, StartAnswer& v) {
    json_field::read(j, "flow", v.flow);
    json_field::read(j, "authorization_url", v.authorization_url);
}

struct ExchangeAnswer {
    std::string access_token;
};

void from_json(const nlohmann::json& j, ExchangeAnswer& v) { json_field::read(j, "access_token", v.access_token); }

// One sign-in, from the proof to the stored token. Every way out reports through `message`
// (or leaves the message to whoever ended the sign-in) and then clears LoginPending and ends the
// sign-in's context.
void loginTask(Companion& c, const ContextPtr& loginCtx, std::chrono::milliseconds poll) {
    struct OnExit {
        Companion& c;
        const ContextPtr& loginCtx;
        ~OnExit() {
            {
                MutexLock lock(c.mu);
                c.state.LoginPending = false;
            }
            loginCtx->cancel();
        }
    } onExit{c, loginCtx};

    auto random = randomBytes(kVerifierBytes);
    if (!random) return c.message(kNoRandom);
    const std::string verifier = base64UrlEncode(*random);
    const std::string challenge = hexLower(sha256(verifier));

    StartAnswer start;
    ApiResult r = api(loginCtx, "/auth/naver/start", "", nlohmann::json{{"challenge", challenge}}, &start);
    if (!r.ok()) return c.message(r.error->text);

    if (!authorizationUrlAllowed(start.authorization_url, serviceOrigin(), settings::kAuthAltHost))
        return c.message(kBadAuthUrl);

    // `app` is set once at start, before any page call can reach here.
    if (!c.app || !c.app->openBrowser(start.authorization_url)) return c.message(kNoBrowser);

    // The first exchange comes one period after the browser opened; exchanges never overlap.
    std::string accessToken;
    Ticker ticker(poll);
    for (;;) {
        if (!ticker.wait(*loginCtx)) return c.message(kLoginEnded);
        ExchangeAnswer exchange;
        r = api(loginCtx, "/auth/naver/exchange", "", nlohmann::json{{"flow", start.flow}, {"verifier", verifier}},
                &exchange);
        if (!r.ok()) return c.message(r.error->text);
        if (r.status == 202) continue;  // the user has not finished in the browser yet
        accessToken = std::move(exchange.access_token);
        break;
    }
    if (accessToken.size() != kTokenLength) return c.message(kBadToken);

    User user;
    r = api(loginCtx, "/v1/me", accessToken, std::nullopt, &user);
    if (!r.ok()) return c.message(r.error->text);

    {
        // Logout cancels the sign-in under this same lock before it clears the token, so a
        // cancelled sign-in can never store its token after a sign-out.
        MutexLock lock(c.mu);
        if (loginCtx->done()) return;
        c.token = std::move(accessToken);
        c.state.User = std::make_shared<const User>(std::move(user));
        c.state.Message = kLoginDone;
    }

    if (!LoadSlots(c)) c.message(kLoginDoneNoSlots);
}

}  // namespace

Status SignIn::Login() {
    ContextPtr loginCtx;
    std::chrono::milliseconds poll;
    {
        MutexLock lock(c_.mu);
        if (c_.state.LoginPending) return {};
        if (!c_.state.UpdateChecked || c_.state.UpdatePending) return fail(kUpdateFirst);
        // The limit counts from this call and bounds every request of the sign-in.
        loginCtx = Context::withTimeout(c_.ctx, timings.limit);
        poll = timings.poll;
        loginCancel_ = [loginCtx] { loginCtx->cancel(); };
        c_.state.LoginPending = true;
        c_.state.Message = kLoginStarted;
    }
    // The task holds only the companion, whose destructor joins it.
    c_.spawn([&c = c_, loginCtx, poll] { loginTask(c, loginCtx, poll); });
    return {};
}

void SignIn::CancelLogin() {
    MutexLock lock(c_.mu);
    if (loginCancel_) loginCancel_();
}

void SignIn::Logout() {
    CancelLogin();
    std::string old;
    {
        MutexLock lock(c_.mu);
        old = std::move(c_.token);
        c_.token.clear();
        c_.state.User.reset();
        c_.state.Games.clear();
        c_.state.Release.reset();
        c_.state.Slots.clear();
        c_.state.SlotCount = 0;
        c_.state.Message = kLoggedOut;
    }
    // The local sign-out has happened; the service is told on a best-effort basis.
    if (!old.empty()) (void)api(c_.ctx, "/auth/logout", old, nlohmann::json::object());
}

}  // namespace tolvera
