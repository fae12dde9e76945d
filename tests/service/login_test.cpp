#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account_routes.hpp"
#include "base/crypto.hpp"
#include "service/login.hpp"
#include "service/service_client.hpp"
#include "service/slots.hpp"
#include "support/account_test_support.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::VisitingShell;

constexpr const char* kExchange = "/auth/naver/exchange";
constexpr const char* kStart = "/auth/naver/start";

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        c->app = &shell;
        login.timings = {20ms, 20s};
        test::passUpdateCheck(*c);
    }
    void TearDown() override {
        c->stop();
        c->joinTasks();
    }

    dev::DevService& svc() { return fx.service(); }

    // Waits for the running sign-in to end and returns the state it left.
    State finished() {
        // Call this only after Login, which has set LoginPending by the time it returns. If the
        // sign-in does not end, the failure is recorded and the state still returned, so the test
        // goes on.
        EXPECT_TRUE(eventually([&] { return !c->Snapshot().LoginPending; })) << "sign-in did not end";
        return c->Snapshot();
    }

    void waitForBrowser() {
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_TRUE(eventually([&] { return !shell.opened().empty(); })) << "browser never opened";
    }

    test::ServiceFixture fx;
    VisitingShell shell;
    std::shared_ptr<Companion> c = newCompanion();
    SignIn login{*c};
};

TEST_F(LoginTest, SignsInWhenTheAuthorizationPageIsVisitedAndSignsOut) {
    User user{"톨베라", "acct-7", "Tolvera Player"};
    dev::setLoginUser(svc(), user);
    std::vector<SavedGame> games = {
        {"rpg-1", "첫 번째 게임", 3, {{1, 40, "용사", 1700000000}, {3, 12, "궁수", 1700000100}}},
        {"rpg-2", "Second", 100, {}},
    };
    dev::setSavedGames(svc(), "acct-7", games);

    ASSERT_TRUE(login.Login());
    State pending = c->Snapshot();
    EXPECT_TRUE(pending.LoginPending);
    EXPECT_EQ(pending.Message, "브라우저에서 네이버 로그인을 완료하세요");

    State s = finished();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(*s.User, user);
    EXPECT_EQ(s.Games, games);
    EXPECT_EQ(s.Message, "게임별 서버 저장 슬롯을 조회했습니다");
    const std::string token = test::tokenOf(*c);
    EXPECT_EQ(token.size(), 43u);

    // The proof: the challenge sent at the start is the hex SHA-256 of the verifier sent with the
    // exchange, which is 32 random bytes in unpadded base64url. Neither request carries a credential.
    auto starts = svc().requestsTo(kStart);
    auto exchanges = svc().requestsTo(kExchange);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_GE(exchanges.size(), 1u);
    auto challenge = json::parse(starts[0].body).at("challenge").get<std::string>();
    auto verifier = json::parse(exchanges[0].body).at("verifier").get<std::string>();
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(challenge, hexLower(sha256(verifier)));
    EXPECT_FALSE(starts[0].hasHeader("Authorization"));
    EXPECT_FALSE(exchanges[0].hasHeader("Authorization"));
    // The browser got the service's URL exactly as answered.
    ASSERT_EQ(shell.opened().size(), 1u);
    EXPECT_TRUE(shell.opened()[0].starts_with(svc().origin() + "/auth/naver/authorize?flow="));

    login.Logout();
    State out = c->Snapshot();
    EXPECT_FALSE(out.User);
    EXPECT_TRUE(out.Games.empty());
    EXPECT_EQ(out.Message, "로그아웃했습니다");
    EXPECT_EQ(test::tokenOf(*c), "");
    auto logouts = svc().requestsTo("/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].method, "POST");
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(json::parse(logouts[0].body), json::object());
    // The service has revoked the token.
    EXPECT_EQ(api(Context::background(), "/v1/me", token).status, 401);
}

TEST_F(LoginTest, WaitsThroughPendingExchangesUntilTheTokenComes) {
    svc().script("POST", kExchange, {202, R"({"status":"pending"})"}, 3);
    ASSERT_TRUE(login.Login());
    State s = finished();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(svc().requestsTo(kExchange).size(), 4u);
}

TEST_F(LoginTest, FirstExchangeWaitsOnePeriodAfterTheBrowserOpened) {
    login.timings.poll = 400ms;
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    waitForBrowser();
    auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !svc().requestsTo(kExchange).empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 300ms);
    login.CancelLogin();
    finished();
}

struct ExchangeCase {
    const char* name;
    dev::ScriptedAnswer answer;
    const char* message;
};

TEST_F(LoginTest, ExchangeAnswersThatEndTheSignIn) {
    const std::string token42(42, 'a'), token44(44, 'a'), unknown43(43, 'a');
    const ExchangeCase cases[] = {
        {"42 characters", {200, json{{"access_token", token42}}.dump()}, "로그인 응답을 확인하지 못했습니다"},
        {"44 characters", {200, json{{"access_token", token44}}.dump()}, "로그인 응답을 확인하지 못했습니다"},
        {"no token", {200, "{}"}, "로그인 응답을 확인하지 못했습니다"},
        {"204", {204, ""}, "로그인 응답을 확인하지 못했습니다"},
        {"404", {404, R"({"error":"flow"})"}, "서버가 요청을 거부했습니다 (HTTP 404)"},
        {"empty 202", {202, ""}, "서버 응답 형식이 올바르지 않습니다"},
        {"token the service does not know", {200, json{{"access_token", unknown43}}.dump()},
         "서버가 요청을 거부했습니다 (HTTP 401)"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc().clearRequests();
        svc().script("POST", kExchange, tc.answer, 1);
        ASSERT_TRUE(login.Login());
        State s = finished();
        EXPECT_EQ(s.Message, tc.message);
        EXPECT_FALSE(s.User);
        EXPECT_EQ(test::tokenOf(*c), "");
        EXPECT_EQ(svc().requestsTo(kExchange).size(), 1u);
        EXPECT_EQ(svc().requestsTo("/v1/me/games").size(), 0u);
    }
}

TEST_F(LoginTest, AFailedSignInKeepsThePreviousAccount) {
    ASSERT_TRUE(login.Login());
    ASSERT_TRUE(finished().User);
    const std::string first = test::tokenOf(*c);

    svc().script("POST", kExchange, {404, "{}"}, 1);
    ASSERT_TRUE(login.Login());
    State s = finished();
    EXPECT_EQ(s.Message, "서버가 요청을 거부했습니다 (HTTP 404)");
    EXPECT_TRUE(s.User);
    EXPECT_EQ(test::tokenOf(*c), first);

    // A second successful sign-in replaces the token.
    ASSERT_TRUE(login.Login());
    EXPECT_TRUE(finished().User);
    EXPECT_NE(test::tokenOf(*c), first);
}

// An empty `start` leaves the start request to the service's own answer, and `withApp` set to
// false runs without a shell. `browserOpened` counts attempts, so a browser that fails still
// counts as 1.
struct EarlyEndCase {
    const char* name;
    std::optional<dev::ScriptedAnswer> start;
    VisitingShell::Mode mode;
    bool withApp;
    const char* message;
    std::size_t browserOpened;
};

TEST_F(LoginTest, SignInsThatEndBeforeAnyExchange) {
    const std::string origin = svc().origin();
    auto startWith = [](const std::string& url) {
        return dev::ScriptedAnswer{200, json{{"flow", "f"}, {"authorization_url", url}}.dump()};
    };
    const EarlyEndCase cases[] = {
        {"start refused", dev::ScriptedAnswer{503, "{}"}, VisitingShell::Mode::Visit, true,
         "서버가 요청을 거부했습니다 (HTTP 503)", 0},
        {"start not JSON", dev::ScriptedAnswer{200, "<html>"}, VisitingShell::Mode::Visit, true,
         "서버 응답 형식이 올바르지 않습니다", 0},
        {"foreign host", startWith("http://evil.test/auth/naver/authorize"), VisitingShell::Mode::Visit, true,
         "로그인 주소 검증에 실패했습니다", 0},
        {"other path", startWith(origin + "/auth/naver/authorize/"), VisitingShell::Mode::Visit, true,
         "로그인 주소 검증에 실패했습니다", 0},
        {"no URL", startWith(""), VisitingShell::Mode::Visit, true, "로그인 주소 검증에 실패했습니다", 0},
        {"browser fails", std::nullopt, VisitingShell::Mode::Fail, true, "브라우저를 열지 못했습니다", 1},
        {"no shell", std::nullopt, VisitingShell::Mode::Visit, false, "브라우저를 열지 못했습니다", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc().clearRequests();
        VisitingShell local;
        local.setMode(tc.mode);
        c->app = tc.withApp ? &local : nullptr;
        if (tc.start) svc().script("POST", kStart, *tc.start, 1);
        ASSERT_TRUE(login.Login());
        State s = finished();
        EXPECT_EQ(s.Message, tc.message);
        EXPECT_FALSE(s.User);
        EXPECT_EQ(local.opened().size(), tc.browserOpened);
        EXPECT_EQ(svc().requestsTo(kExchange).size(), 0u);
    }
}

TEST_F(LoginTest, RefusedUntilTheUpdateCheckHasPassed) {
    struct Gate {
        bool checked, pending;
    };
    for (Gate g : {Gate{false, false}, Gate{true, true}, Gate{false, true}}) {
        {
            std::lock_guard lock(c->mu);
            c->state.UpdateChecked = g.checked;
            c->state.UpdatePending = g.pending;
            c->state.Message = "before";
        }
        auto r = login.Login();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "업데이트 확인을 먼저 완료하세요");
        State s = c->Snapshot();
        EXPECT_FALSE(s.LoginPending);
        EXPECT_EQ(s.Message, "before");
    }
    EXPECT_TRUE(svc().requests().empty());
}

TEST_F(LoginTest, ASecondLoginWhilePendingStartsNothing) {
    login.timings.poll = 60s;
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    waitForBrowser();
    c->message("still waiting");
    EXPECT_TRUE(login.Login());
    State s = c->Snapshot();
    EXPECT_TRUE(s.LoginPending);
    EXPECT_EQ(s.Message, "still waiting");
    EXPECT_EQ(svc().requestsTo(kStart).size(), 1u);
    login.CancelLogin();
    finished();
}

TEST_F(LoginTest, CancelDuringTheWaitEndsTheSignIn) {
    login.timings.poll = 60s;
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    waitForBrowser();
    login.CancelLogin();
    State s = finished();
    EXPECT_EQ(s.Message, "로그인이 취소되었거나 시간이 초과되었습니다");
    EXPECT_TRUE(svc().requestsTo(kExchange).empty());
    // A new sign-in may start at once.
    shell.setMode(VisitingShell::Mode::Visit);
    login.timings.poll = 20ms;
    ASSERT_TRUE(login.Login());
    EXPECT_TRUE(finished().User);
}

TEST_F(LoginTest, TheTimeLimitEndsTheSignIn) {
    login.timings = {60s, 2s};
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    State s = finished();
    EXPECT_EQ(s.Message, "로그인이 취소되었거나 시간이 초과되었습니다");
    EXPECT_FALSE(s.User);
}

TEST_F(LoginTest, CancelDuringAnExchangeEndsItAsALostConnection) {
    svc().script("POST", kExchange, {202, R"({"status":"pending"})", "application/json", 30s}, 1);
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    ASSERT_TRUE(eventually([&] { return !svc().requestsTo(kExchange).empty(); }));
    login.CancelLogin();
    State s = finished();
    EXPECT_EQ(s.Message, "서버 연결을 확인하세요");
    EXPECT_EQ(svc().requestsTo(kExchange).size(), 1u);
}

TEST_F(LoginTest, StoppingTheCompanionEndsTheSignIn) {
    login.timings.poll = 60s;
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    waitForBrowser();
    c->stop();
    State s = finished();
    EXPECT_EQ(s.Message, "로그인이 취소되었거나 시간이 초과되었습니다");
}

TEST_F(LoginTest, LogoutWhileSignedOutClearsTheStateAndSendsNothing) {
    {
        std::lock_guard lock(c->mu);
        c->state.Games = {{"rpg-1", "x", 1, {}}};
        c->state.Release = std::make_shared<const MapRelease>(MapRelease{"ab", "rpg-1", "x", "1.0", 10});
        c->state.Slots = {{1, 2, 3, 4}};
        c->state.SlotCount = 10;
        c->state.MapStatus = "kept";
    }
    login.Logout();
    State s = c->Snapshot();
    EXPECT_EQ(s.Message, "로그아웃했습니다");
    EXPECT_TRUE(s.Games.empty());
    EXPECT_FALSE(s.Release);
    EXPECT_TRUE(s.Slots.empty());
    EXPECT_EQ(s.SlotCount, 0);
    EXPECT_EQ(s.MapStatus, "kept");
    EXPECT_TRUE(svc().requests().empty());
}

TEST_F(LoginTest, LogoutDuringASignInEndsItWithoutSigningIn) {
    login.timings.poll = 60s;
    shell.setMode(VisitingShell::Mode::OpenOnly);
    ASSERT_TRUE(login.Login());
    waitForBrowser();
    login.Logout();
    State s = finished();
    EXPECT_FALSE(s.User);
    EXPECT_EQ(test::tokenOf(*c), "");
    // Either notice may land last: the sign-out's or the ended sign-in's.
    EXPECT_TRUE(s.Message == "로그아웃했습니다" || s.Message == "로그인이 취소되었거나 시간이 초과되었습니다") << s.Message;
    EXPECT_TRUE(svc().requestsTo("/auth/logout").empty());
}

TEST_F(LoginTest, SignedInEvenWhenAnotherActionHoldsTheActionLock) {
    std::lock_guard busy(c->actions);
    ASSERT_TRUE(login.Login());
    State s = finished();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(s.Message, "로그인 완료 · 슬롯 조회는 새로고침해 주세요");
    EXPECT_TRUE(svc().requestsTo("/v1/me/games").empty());
}

TEST_F(LoginTest, SignedInEvenWhenTheListingFails) {
    svc().script("GET", "/v1/me/games", {500, "{}"});
    ASSERT_TRUE(login.Login());
    State s = finished();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(s.Message, "로그인 완료 · 슬롯 조회는 새로고침해 주세요");
}

// Sign-ins, sign-outs, cancels and listings from several threads at once. Whatever the order, the
// account is whole (token and user together) and no sign-in is left pending.
TEST_F(LoginTest, ConcurrentSignInSignOutAndListingStayConsistent) {
    login.timings.poll = 1ms;
    for (int round = 0; round < 15; ++round) {
        std::atomic<bool> go{false};
        std::thread logins([&] {
            while (!go) std::this_thread::yield();
            (void)login.Login();
        });
        std::thread others([&, round] {
            while (!go) std::this_thread::yield();
            if (round % 3 == 0) login.CancelLogin();
            (void)LoadSlots(*c);
            (void)c->Snapshot();
            if (round % 2 == 0) login.Logout();
        });
        go = true;
        logins.join();
        others.join();
        finished();
        c->joinTasks();
        std::lock_guard lock(c->mu);
        EXPECT_FALSE(c->state.LoginPending);
        EXPECT_EQ(c->token.empty(), c->state.User == nullptr) << "round " << round;
    }
}

TEST(DevSignIn, RefusesAnExchangeWithTheWrongVerifier) {
    test::ServiceFixture fx;
    auto ctx = Context::background();
    const std::string verifier(43, 'v');
    struct StartAnswer {
        std::string flow, url;
    };
    std::string raw;
    auto r = apiRaw(ctx, kStart, "", json{{"challenge", hexLower(sha256(verifier))}}, &raw);
    ASSERT_TRUE(r.ok());
    auto started = json::parse(raw);
    const std::string flow = started.at("flow");

    // The right verifier alone is not enough: until the page is visited the exchange stays
    // pending.
    EXPECT_EQ(api(ctx, kExchange, "", json{{"flow", flow}, {"verifier", verifier}}).status, 202);
    // Approve as a browser would; then only the right verifier gets a token.
    VisitingShell browser;
    ASSERT_TRUE(browser.openBrowser(started.at("authorization_url")));
    // The refusal does not use up the flow, since the right verifier still gets its token below.
    EXPECT_EQ(api(ctx, kExchange, "", json{{"flow", flow}, {"verifier", std::string(43, 'w')}}).status, 403);
    // Emptied so that the token parsed below can only come from the next answer.
    raw.clear();
    r = apiRaw(ctx, kExchange, "", json{{"flow", flow}, {"verifier", verifier}}, &raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(raw).at("access_token").get<std::string>().size(), 43u);
    // A flow is exchanged once.
    EXPECT_EQ(api(ctx, kExchange, "", json{{"flow", flow}, {"verifier", verifier}}).status, 404);
}

}  // namespace
}  // namespace tolvera
