#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "account_routes.hpp"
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

constexpr const char* kGames = "/v1/me/games";

class SlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        user = User{"닉", "acct-1", "Player"};
        token = svc().addAccount(user);
        std::lock_guard lock(c->mu);
        c->token = token;
        c->state.User = std::make_shared<const User>(user);
        c->state.UpdateChecked = true;
        c->state.Games = previous;
        c->state.Message = "before";
    }
    void TearDown() override {
        c->stop();
        c->joinTasks();
    }
    dev::DevService& svc() { return fx.service(); }

    test::ServiceFixture fx;
    std::shared_ptr<Companion> c = newCompanion();
    SignIn login{*c};
    User user;
    std::string token;
    const std::vector<SavedGame> previous = {{"old", "이전 목록", 5, {{2, 9, "old", 1}}}};
};

TEST_F(SlotsTest, StoresTheAccountsGamesAsReceived) {
    // Slot entries are not checked: odd numbers and empty names are kept as they came.
    std::vector<SavedGame> games = {
        {"rpg-b", "둘째", 1, {{0, 0, "", 0}, {999, -5, "이름", 1700000000}}},
        {"rpg-a", "첫째", 100, {{7, 250, "Hero", 1}}},
        {"rpg-c", "", 42, {}},
    };
    dev::setSavedGames(svc(), "acct-1", games);
    ASSERT_TRUE(LoadSlots(*c));
    State s = c->Snapshot();
    EXPECT_EQ(s.Games, games);
    EXPECT_EQ(s.Message, "게임별 서버 저장 슬롯을 조회했습니다");
    auto sent = svc().requestsTo(kGames);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token);
    // The page sees the list in its own keys.
    EXPECT_EQ(json(s).at("games").at(0).at("slot_count"), 1);
}

TEST_F(SlotsTest, AnswersThatReplaceTheList) {
    const char* bodies[] = {R"({"games":[]})", "{}", R"({"games":null,"other":1})"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        {
            std::lock_guard lock(c->mu);
            c->state.Games = previous;
        }
        svc().script("GET", kGames, {200, body}, 1);
        ASSERT_TRUE(LoadSlots(*c));
        State s = c->Snapshot();
        EXPECT_TRUE(s.Games.empty());
        EXPECT_EQ(json(s).at("games"), json::array());
        EXPECT_EQ(s.Message, "게임별 서버 저장 슬롯을 조회했습니다");
    }
}

TEST_F(SlotsTest, SlotCountMustLieBetweenOneAndAHundred) {
    struct Case {
        std::int64_t count;
        bool accepted;
    };
    for (Case tc : {Case{0, false}, Case{1, true}, Case{100, true}, Case{101, false}, Case{-1, false}}) {
        SCOPED_TRACE(tc.count);
        {
            std::lock_guard lock(c->mu);
            c->state.Games = previous;
            c->state.Message = "before";
        }
        std::vector<SavedGame> games = {{"ok", "fine", 10, {}}, {"x", "under test", tc.count, {}}};
        dev::setSavedGames(svc(), "acct-1", games);
        auto r = LoadSlots(*c);
        State s = c->Snapshot();
        if (tc.accepted) {
            EXPECT_TRUE(r);
            EXPECT_EQ(s.Games, games);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "슬롯 개수 응답이 올바르지 않습니다");
            EXPECT_EQ(s.Games, previous);
            EXPECT_EQ(s.Message, "before");
        }
    }
}

TEST_F(SlotsTest, ServiceFailuresLeaveTheStateAlone) {
    struct Case {
        dev::ScriptedAnswer answer;
        const char* error;
    };
    const Case cases[] = {
        {{503, "{}"}, "서버가 요청을 거부했습니다 (HTTP 503)"},
        {{401, "{}"}, "서버가 요청을 거부했습니다 (HTTP 401)"},
        {{200, "not json"}, "서버 응답 형식이 올바르지 않습니다"},
        {{200, R"({"games":[{"slot_count":"3"}]})"}, "서버 응답 형식이 올바르지 않습니다"},
        {{200, R"({"games":{}})"}, "서버 응답 형식이 올바르지 않습니다"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        svc().script("GET", kGames, tc.answer, 1);
        auto r = LoadSlots(*c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, tc.error);
        State s = c->Snapshot();
        EXPECT_EQ(s.Games, previous);
        EXPECT_EQ(s.Message, "before");
    }
}

TEST_F(SlotsTest, RefusedWithoutARequestWhenGatedOrBusy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
    };
    std::unique_lock<Mutex> busy(c->actions, std::defer_lock);
    const Case cases[] = {
        {"another action running", [&] { busy.lock(); }, "다른 작업이 진행 중입니다"},
        {"update check not passed",
         [&] {
             std::lock_guard lock(c->mu);
             c->state.UpdateChecked = false;
         },
         "업데이트 확인 또는 설치가 필요합니다"},
        {"update pending",
         [&] {
             std::lock_guard lock(c->mu);
             c->state.UpdatePending = true;
         },
         "업데이트 확인 또는 설치가 필요합니다"},
        {"signed out", [&] { login.Logout(); }, "네이버 로그인이 필요합니다"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.arrange();
        auto r = LoadSlots(*c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, tc.error);
        if (busy.owns_lock()) busy.unlock();
    }
    EXPECT_TRUE(svc().requestsTo(kGames).empty());
}

// The write-back guard: a list fetched with one token is not stored after the token changed.
TEST_F(SlotsTest, AListFetchedBeforeTheAccountChangedIsDropped) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<SavedGame> after;
    };
    const Case cases[] = {
        {"signed out", [&] { login.Logout(); }, {}},
        {"signed in again",
         [&] {
             std::lock_guard lock(c->mu);
             c->token = svc().addAccount(User{"다른", "acct-2", "Other"});
         },
         previous},
    };
    dev::setSavedGames(svc(), "acct-1", {{"new", "new", 3, {}}});
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        svc().clearRequests();
        svc().script("GET", kGames, {200, R"({"games":[{"rpg_id":"new","slot_count":3}]})", "application/json", 500ms}, 1);
        auto listing = std::async(std::launch::async, [&] { return LoadSlots(*c); });
        ASSERT_TRUE(eventually([&] { return !svc().requestsTo(kGames).empty(); }));
        tc.change();
        auto r = listing.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "로그인이 변경되었습니다");
        EXPECT_EQ(c->Snapshot().Games, tc.after);
        // restore the first account for the next case
        std::lock_guard lock(c->mu);
        c->token = token;
        c->state.User = std::make_shared<const User>(user);
        c->state.Games = previous;
    }
}

TEST_F(SlotsTest, TwoListingsAtOnceRunOneAtATime) {
    svc().script("GET", kGames, {200, R"({"games":[]})", "application/json", 300ms}, 1);
    auto first = std::async(std::launch::async, [&] { return LoadSlots(*c); });
    ASSERT_TRUE(eventually([&] { return !svc().requestsTo(kGames).empty(); }));
    auto second = LoadSlots(*c);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "다른 작업이 진행 중입니다");
    EXPECT_TRUE(first.get());
    EXPECT_EQ(svc().requestsTo(kGames).size(), 1u);
}

}  // namespace
}  // namespace tolvera
