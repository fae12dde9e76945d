#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/supervision.hpp"
#include "base/json_decode.hpp"
#include "core/companion.hpp"
#include "detect/game_processes.hpp"
#include "platform/http_transfer.hpp"
#include "service/login.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

TEST(Companion, FirstSnapshotIsTheInitialState) {
    auto c = newCompanion();
    json expected = json::parse(R"({
        "games": [], "version": "0.1.11", "user": null, "message": "", "loginPending": false,
        "update": "업데이트 확인 대기", "updateChecked": false, "updatePending": false,
        "updatePhase": "", "updateVersion": "", "updateDownloaded": 0, "updateTotal": 0,
        "processes": [], "processError": "", "mapPath": "", "mapHash": "",
        "mapStatus": "게임 연결 대기", "release": null, "slots": [], "slotCount": 0,
        "bridgeStatus": "보호 브리지 준비 중", "fileBridgeFolders": [], "ardenixFolders": []})");
    EXPECT_EQ(json(c->Snapshot()), expected);
}

TEST(Companion, SnapshotIsIndependentOfLaterChanges) {
    auto c = newCompanion();
    {
        std::lock_guard lock(c->mu);
        c->state.Games = {SavedGame{"rpg1", "One", 3, {SavedSlot{1, 10, "hero", 5}}}, SavedGame{"rpg2", "Two", 1, {}}};
        c->state.Processes = {GameProcess{7, "/g/war3.exe", ""}};
        c->state.User = std::make_shared<const User>(User{"nick", "acc", "Nick"});
    }
    State snap = c->Snapshot();
    {
        std::lock_guard lock(c->mu);
        c->state.Games.clear();
        c->state.Processes.push_back(GameProcess{8, "/g/war3.exe", ""});
        c->state.User = nullptr;
    }
    ASSERT_EQ(snap.Games.size(), 2u);
    EXPECT_EQ(snap.Games[0].Slots.size(), 1u);
    EXPECT_EQ(snap.Processes.size(), 1u);
    ASSERT_TRUE(snap.User);
    EXPECT_EQ(snap.User->Nickname, "nick");

    json j = snap;
    EXPECT_TRUE(j["games"][1]["slots"].is_array());  // an empty slot list is [], not null
    EXPECT_EQ(j["games"][0]["slots"][0], json::parse(R"({"slot":1,"level":10,"player_name":"hero","updated_at":5})"));
    EXPECT_TRUE(json(c->Snapshot())["games"].is_array());
}

TEST(Companion, CredentialsGate) {
    struct Case {
        const char* name;
        bool token, user, checked, pending;
        const char* error;  // nullptr: the token comes back
    } cases[] = {
        {"signed out, gate open", false, false, true, false, "네이버 로그인이 필요합니다"},
        {"token without user", true, false, true, false, "네이버 로그인이 필요합니다"},
        {"user without token", false, true, true, false, "네이버 로그인이 필요합니다"},
        {"signed in, no check yet", true, true, false, false, "업데이트 확인 또는 설치가 필요합니다"},
        {"signed in, newer release found", true, true, true, true, "업데이트 확인 또는 설치가 필요합니다"},
        {"signed in, check running", true, true, false, true, "업데이트 확인 또는 설치가 필요합니다"},
        {"signed in, latest", true, true, true, false, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = newCompanion();
        {
            std::lock_guard lock(c->mu);
            if (tc.token) c->token = "secret-token";
            if (tc.user) c->state.User = std::make_shared<const User>();
            c->state.UpdateChecked = tc.checked;
            c->state.UpdatePending = tc.pending;
        }
        auto got = c->credentials();
        if (tc.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, tc.error);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, "secret-token");
        }
    }
}

TEST(Companion, StopTwiceIsHarmless) {
    auto c = newCompanion();
    c->stop();
    c->stop();
    EXPECT_TRUE(c->ctx->done());
}

TEST(Companion, MessageSetsTheNotice) {
    auto c = newCompanion();
    c->message("안녕");
    EXPECT_EQ(c->Snapshot().Message, "안녕");
}

TEST(Companion, SpawnedTasksEndWithTheLifetimeContext) {
    auto c = newCompanion();
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        c->spawn([c = c.get(), &ended] {
            c->ctx->wait();
            ++ended;
        });
    }
    c->stop();
    c->joinTasks();
    EXPECT_EQ(ended.load(), 3);
}

// Answers from the service are read leniently: unknown keys are ignored and missing or null keys
// leave zero values, but a value of the wrong type is a decoding error.
TEST(Decoding, ServiceRecords) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        SavedGame want;
    } cases[] = {
        {"full", R"({"rpg_id":"a","rpg_name":"A","slot_count":3,"slots":[{"slot":2,"level":9,"player_name":"p","updated_at":1700000000}]})",
         true, SavedGame{"a", "A", 3, {SavedSlot{2, 9, "p", 1700000000}}}},
        {"unknown keys ignored", R"({"rpg_id":"a","extra":{"x":[1,2]},"slot_count":1})", true, SavedGame{"a", "", 1, {}}},
        {"null and missing keep zero", R"({"rpg_id":null,"slots":null})", true, SavedGame{}},
        {"null list entry is a zero record", R"({"slots":[null]})", true, SavedGame{"", "", 0, {SavedSlot{}}}},
        {"integer written as 3.0", R"({"slot_count":3.0})", true, SavedGame{"", "", 3, {}}},
        {"text where a number belongs", R"({"slot_count":"3"})", false, {}},
        {"fraction where an integer belongs", R"({"slot_count":2.5})", false, {}},
        {"number where text belongs", R"({"rpg_id":12})", false, {}},
        {"object where a list belongs", R"({"slots":{}})", false, {}},
        {"list where the record belongs", R"([1,2])", false, {}},
        {"too large for 64 bits", R"({"slot_count":9223372036854775808})", false, {}},
        {"empty body", "", false, {}},
        {"not JSON", "<html>", false, {}},
        {"trailing garbage", R"({} x)", false, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto got = decodeJson<SavedGame>(tc.text, "bad");
        ASSERT_EQ(got.has_value(), tc.ok);
        if (tc.ok) {
            EXPECT_EQ(*got, tc.want);
        } else {
            EXPECT_EQ(got.error().text, "bad");
        }
    }
}

TEST(Decoding, RecordsRoundTripWithTheirKeys) {
    MapRelease r{"ab12", "rpg", "Name", "1.0", 5};
    json j = r;
    EXPECT_EQ(j, json::parse(R"({"sha256":"ab12","rpg_id":"rpg","rpg_name":"Name","version":"1.0","slot_count":5})"));
    EXPECT_EQ(decodeJson<MapRelease>(j.dump(), "bad").value(), r);

    User u{"n", "id", "d"};
    EXPECT_EQ(json(u), json::parse(R"({"nickname":"n","account_id":"id","display_name":"d"})"));
    Slot s{1, 2, 3, 4};
    EXPECT_EQ(json(s), json::parse(R"({"slot":1,"hero":2,"level":3,"version":4})"));
    GameProcess p{42, "C:\\war3.exe", "C:\\m.w3x", true};
    EXPECT_EQ(json(p), json::parse(R"({"pid":42,"path":"C:\\war3.exe","mapPath":"C:\\m.w3x","higherRights":true})"));
    EXPECT_EQ(decodeJson<GameProcess>(json(p).dump(), "bad").value(), p);
}

// The figures a player waits by, as the program is built: tests shorten the fields, never these.
TEST(Figures, ThePeriodsAndLimitsAsBuilt) {
    using namespace std::chrono_literals;
    EXPECT_EQ(kSupervisionPeriod, 10s);
    EXPECT_EQ(kLoginPollPeriod, 3s);
    EXPECT_EQ(kLoginLimit, 300s);
    EXPECT_EQ(kHttpTimeout, 30s);
    EXPECT_EQ(kProcessListLimit, 8s);
    auto c = newCompanion();
    EXPECT_EQ(Supervision(*c).pollPeriod, kSupervisionPeriod);
    EXPECT_EQ(SignIn(*c).timings.poll, kLoginPollPeriod);
    EXPECT_EQ(SignIn(*c).timings.limit, kLoginLimit);
    EXPECT_EQ(HttpRequest{}.timeout, kHttpTimeout);
}

}  // namespace
}  // namespace tolvera
