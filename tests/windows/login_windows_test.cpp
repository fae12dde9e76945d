// The sign-in and the saved-slot listing of the Windows program against the dev service, with a
// stand-in browser that loads the authorization page the way the user's browser would.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/companion.hpp"
#include "dev_service_remote.hpp"
#include "service/login.hpp"
#include "service/service_client.hpp"
#include "service/slots.hpp"
#include "support/account_test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using namespace wintest;
using nlohmann::json;
using test::VisitingShell;

constexpr const char* kGames = "/v1/me/games";

class SignInWindows : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVERA_NEED_DEV_SERVICE();
        c->app = &shell;
        login.timings = {20ms, 20s};
        test::passUpdateCheck(*c);
    }
    void TearDown() override {
        c->stop();
        c->joinTasks();
    }

    State finished() {
        EXPECT_TRUE(test::eventually([&] { return !c->Snapshot().LoginPending; })) << "sign-in did not end";
        return c->Snapshot();
    }

    // Signs in as `user`, whose account lists `games`.
    void signIn(const User& user, const std::vector<SavedGame>& games) {
        ASSERT_EQ(devControl("POST", "/__dev/login-user", json(user)).first, 204);
        ASSERT_EQ(devControl("POST", "/__dev/saved-games", json{{"account_id", user.AccountID}, {"games", games}}).first,
                  204);
        ASSERT_TRUE(login.Login());
        State s = finished();
        ASSERT_TRUE(s.User) << s.Message;
    }

    VisitingShell shell;
    std::shared_ptr<Companion> c = newCompanion();
    SignIn login{*c};
};

TEST_F(SignInWindows, SignsInThroughTheBrowserListsTheSlotsAndSignsOut) {
    User user{"윈도우", "acct-win-" + std::to_string(GetCurrentProcessId()), "Windows Player"};
    std::vector<SavedGame> games = {
        {"rpg-1", "첫 번째 게임", 3, {{1, 40, "용사", 1700000000}}},
        {"rpg-2", "Second", 100, {}},
    };
    signIn(user, games);
    State s = c->Snapshot();
    EXPECT_EQ(*s.User, user);
    EXPECT_EQ(s.Games, games);
    EXPECT_EQ(s.Message, "게임별 서버 저장 슬롯을 조회했습니다");
    const std::string token = test::tokenOf(*c);
    EXPECT_EQ(token.size(), 43u);
    ASSERT_EQ(shell.opened().size(), 1u);
    EXPECT_TRUE(shell.opened()[0].starts_with(*devServiceOrigin() + "/auth/naver/authorize?flow="));

    login.Logout();
    EXPECT_EQ(c->Snapshot().Message, "로그아웃했습니다");
    // The service has revoked the token.
    EXPECT_EQ(api(Context::background(), "/v1/me", token).status, 401);
}

TEST_F(SignInWindows, AnAuthorizationPageElsewhereIsNeverOpened) {
    for (const char* url : {"https://evil.test/auth/naver/authorize", "http://user@127.0.0.1/auth/naver/authorize"}) {
        SCOPED_TRACE(url);
        devScript("POST", "/auth/naver/start", {200, json{{"flow", "f"}, {"authorization_url", url}}.dump()}, 1);
        ASSERT_TRUE(login.Login());
        EXPECT_EQ(finished().Message, "로그인 주소 검증에 실패했습니다");
    }
    EXPECT_TRUE(shell.opened().empty());
}

TEST_F(SignInWindows, ServiceFailuresOfTheListingLeaveTheSlotsAlone) {
    User user{"목록", "acct-list-" + std::to_string(GetCurrentProcessId()), "List Player"};
    std::vector<SavedGame> games = {{"rpg-1", "게임", 5, {{2, 9, "old", 1}}}};
    signIn(user, games);
    {
        std::lock_guard lock(c->mu);
        c->state.Message = "before";
    }
    struct Case {
        RemoteAnswer answer;
        const char* error;
    };
    const Case cases[] = {
        {{503, "{}"}, "서버가 요청을 거부했습니다 (HTTP 503)"},
        {{200, "not json"}, "서버 응답 형식이 올바르지 않습니다"},
        {{200, R"({"games":[{"slot_count":"3"}]})"}, "서버 응답 형식이 올바르지 않습니다"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        devScript("GET", kGames, tc.answer, 1);
        auto r = LoadSlots(*c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, tc.error);
        State s = c->Snapshot();
        EXPECT_EQ(s.Games, games);
        EXPECT_EQ(s.Message, "before");
    }
}

}  // namespace
}  // namespace tolvera
