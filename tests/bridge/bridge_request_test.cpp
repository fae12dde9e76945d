#include <gtest/gtest.h>

#include "bridge/bridge_session.hpp"
#include "bridge/file_bridge.hpp"
#include "support/bridge_test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

constexpr const char* kId = "123456789";

class BridgeRequestTest : public ::testing::Test {
protected:
    test::BridgeWorld world;
    FileBridge bridge{*world.companion};
    bridgeSession& session = bridge.session();

    std::string run(const std::string& op, std::int64_t slot, const std::string& id = kId) {
        return bridge.executeBridgeRequest(id, op, slot);
    }
    std::vector<dev::RecordedRequest> to(const std::string& path) { return world.svc().requestsTo(path); }
    void setSlot(std::int64_t n, dev::BridgeSlot s) { dev::setBridgeSlot(world.svc(), test::BridgeWorld::kAccountId, n, s); }
    static std::string okLoad(const std::string& op, std::int64_t version, const std::array<std::int64_t, 9>& v,
                              const std::string& id = kId) {
        std::string line = "OK|" + id + "|" + op + "|" + std::to_string(version);
        for (auto n : v) line += "|" + std::to_string(n);
        return line;
    }
};

TEST_F(BridgeRequestTest, PingPassesTheServerTimeWithinRange) {
    struct Case {
        std::string body;
        std::string line;
    };
    const std::vector<Case> cases = {
        {R"({"server_time":0})", "OK|123456789|PING|0"},
        {R"({"server_time":2147483647})", "OK|123456789|PING|2147483647"},
        {R"({"server_time":1700000000,"extra":[1]})", "OK|123456789|PING|1700000000"},
        {R"({})", "OK|123456789|PING|0"},
        {R"({"server_time":-1})", "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {R"({"server_time":2147483648})", "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {R"({"server_time":"now"})", "ERROR|123456789|SERVER_REJECTED"},
        {R"([1,2)", "ERROR|123456789|SERVER_REJECTED"},
    };
    for (const auto& c : cases) {
        world.svc().script("GET", "/v1/ping", {200, c.body}, 1);
        EXPECT_EQ(run("PING", 0), c.line) << c.body;
    }
    auto pings = to("/v1/ping");
    ASSERT_FALSE(pings.empty());
    EXPECT_EQ(pings[0].header("Authorization"), "Bearer " + session.sessionToken);
    EXPECT_NE(session.sessionToken, world.accountToken);
}

TEST_F(BridgeRequestTest, PingAgainstTheDevServiceClock) {
    dev::setBridgeServerTime(world.svc(), 1'234'567'890);
    EXPECT_EQ(run("PING", 0), "OK|123456789|PING|1234567890");
}

TEST_F(BridgeRequestTest, SlotsListsTheFirstThreeAndRecordsEveryVersion) {
    world.svc().script("GET", "/v1/slots", {200, R"({"slots":[{"slot":2,"hero":5,"level":30,"version":3}]})"}, 1);
    EXPECT_EQ(run("SLOTS", 0), "OK|123456789|SLOTS|0|0|5|30|0|0");
    ASSERT_EQ(session.slotVersions.size(), 1u);

    // The next write of slot 2 carries version 3.
    setSlot(2, dev::BridgeSlot{5, 30, 3, {}});
    ASSERT_EQ(run("SAVE2", 2, "222222222"), okLoad("SAVE2", 4, {}, "222222222"));
    EXPECT_EQ(json::parse(to("/v1/slots/2/save").at(0).body)["version"], 3);
}

TEST_F(BridgeRequestTest, SlotsTableOfAnswers) {
    struct Case {
        const char* body;
        std::string line;
        std::map<std::int64_t, std::int64_t> versions;
    };
    const std::vector<Case> cases = {
        {R"({"slots":[]})", "OK|123456789|SLOTS|0|0|0|0|0|0", {}},
        {R"({})", "OK|123456789|SLOTS|0|0|0|0|0|0", {}},
        {R"({"slots":[{"slot":3,"hero":1,"level":2,"version":1},{"slot":1,"hero":7,"level":8,"version":2},{"slot":50,"hero":9,"level":9,"version":4}]})",
         "OK|123456789|SLOTS|7|8|0|0|1|2", {{1, 2}, {3, 1}, {50, 4}}},
        {R"({"slots":[{"slot":1,"hero":1,"level":1,"version":1},{"slot":1,"hero":2,"level":3,"version":5}]})",
         "OK|123456789|SLOTS|2|3|0|0|0|0", {{1, 5}}},
        // The first bad entry decides; the entries before it stay recorded.
        {R"({"slots":[{"slot":1,"hero":1,"level":1,"version":1},{"slot":0,"hero":1,"level":1,"version":1}]})",
         "ERROR|123456789|INVALID_SERVER_RESPONSE", {{1, 1}}},
        {R"({"slots":[{"slot":101,"hero":1,"level":1,"version":1}]})", "ERROR|123456789|INVALID_SERVER_RESPONSE", {}},
        {R"({"slots":[{"slot":2,"hero":1,"level":1,"version":0}]})", "ERROR|123456789|INVALID_SERVER_RESPONSE", {}},
        {R"({"slots":[{"slot":2,"hero":-1,"level":1,"version":1}]})", "ERROR|123456789|INVALID_SERVER_RESPONSE", {}},
        {R"({"slots":[{"slot":2,"hero":1,"level":-1,"version":1}]})", "ERROR|123456789|INVALID_SERVER_RESPONSE", {}},
        {R"({"slots":[{"slot":2,"hero":"x","level":1,"version":1}]})", "ERROR|123456789|INVALID_SERVER_RESPONSE", {}},
        {R"({"slots":[7]})", "ERROR|123456789|INVALID_SERVER_RESPONSE", {}},
        {R"({"slots":[{"slot":2,"hero":2147483648,"level":1,"version":1}]})", "ERROR|123456789|INVALID_SERVER_RESPONSE",
         {{2, 1}}},
        {R"({"slots":{"slot":1}})", "ERROR|123456789|SERVER_REJECTED", {}},
    };
    for (const auto& c : cases) {
        session.slotVersions.clear();
        world.svc().script("GET", "/v1/slots", {200, c.body}, 1);
        EXPECT_EQ(run("SLOTS", 0), c.line) << c.body;
        EXPECT_EQ(session.slotVersions, c.versions) << c.body;
    }
}

TEST_F(BridgeRequestTest, LoadTableOfAnswers) {
    struct Case {
        dev::ScriptedAnswer answer;
        std::string line;
    };
    const std::string nine = "[1,2,3,4,5,6,7,8,9]";
    const std::vector<Case> cases = {
        {{200, R"({"version":4,"values":)" + nine + "}"}, "OK|123456789|LOAD7|4|1|2|3|4|5|6|7|8|9"},
        {{200, R"({"version":1,"values":[0,0,0,0,0,0,0,0,2147483647]})"}, "OK|123456789|LOAD7|1|0|0|0|0|0|0|0|0|2147483647"},
        {{200, R"({"version":4,"values":[1,2,3,4,5,6,7,8]})"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":4,"values":[1,2,3,4,5,6,7,8,9,10]})"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":0,"values":)" + nine + "}"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"values":)" + nine + "}"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":4,"values":[1,2,3,4,5,6,7,8,-9]})"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":4,"values":[1,2,3,4,5,6,7,8,2147483648]})"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":2147483648,"values":)" + nine + "}"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":4,"values":[1,2,3,4,5,6,7,8,"9"]})"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, R"({"version":4,"values":[1,2,3,4,5,6,7,8,9.5]})"}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{204, ""}, "ERROR|123456789|INVALID_SERVER_RESPONSE"},
        {{200, "{"}, "ERROR|123456789|SERVER_REJECTED"},
        {{200, ""}, "ERROR|123456789|SERVER_REJECTED"},
        {{403, "{}"}, "ERROR|123456789|MAP_OR_ACCOUNT_REJECTED"},
        {{404, "{}"}, "ERROR|123456789|EMPTY_SLOT"},
        {{409, "{}"}, "ERROR|123456789|CONFLICT_OR_LIMIT"},
        {{422, "{}"}, "ERROR|123456789|INVALID_SAVE_DATA"},
        {{500, "{}"}, "ERROR|123456789|SERVER_REJECTED"},
        {{302, "", "text/plain", {}, "http://127.0.0.1:1/"}, "ERROR|123456789|SERVER_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        world.svc().script("GET", "/v1/slots/7", c.answer, 1);
        EXPECT_EQ(run("LOAD7", 7), c.line) << c.answer.status << " " << c.answer.body;
    }
    // Reads are never retried.
    EXPECT_EQ(to("/v1/slots/7").size(), cases.size());
}

TEST_F(BridgeRequestTest, LoadOfAnEmptySlotAtTheDevService) {
    dev::removeBridgeSlot(world.svc(), test::BridgeWorld::kAccountId, 2);
    EXPECT_EQ(run("LOAD2", 2), "ERROR|123456789|EMPTY_SLOT");
    EXPECT_EQ(run("LOAD11", 11), "ERROR|123456789|INVALID_SLOT");
    EXPECT_TRUE(to("/v1/slots/11").empty());
}

TEST_F(BridgeRequestTest, WriteBeforeReadNeedsReload) {
    for (const char* op : {"SAVE1", "BUY1"}) EXPECT_EQ(run(op, 1), "ERROR|123456789|RELOAD_REQUIRED") << op;
    EXPECT_TRUE(to("/v1/slots/1/save").empty());
    EXPECT_TRUE(to("/v1/slots/1/buy").empty());
    EXPECT_TRUE(session.pendingWrites.empty());
}

TEST_F(BridgeRequestTest, ReadThenWriteThenRepeatSendsTheSameBody) {
    setSlot(3, dev::BridgeSlot{4, 20, 6, {1, 2, 3, 4, 5, 6, 7, 8, 9}});
    ASSERT_EQ(run("LOAD3", 3, "100000001"), "OK|100000001|LOAD3|6|1|2|3|4|5|6|7|8|9");

    const std::string saved = "OK|123456789|SAVE3|7|1|2|3|4|5|6|7|8|9";
    ASSERT_EQ(run("SAVE3", 3), saved);
    // The same id again resends the identical body, which the service answers as before.
    ASSERT_EQ(run("SAVE3", 3), saved);
    auto saves = to("/v1/slots/3/save");
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_EQ(saves[0].body, saves[1].body);
    json body = json::parse(saves[0].body);
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["version"], 6);
    std::string rid = body["request_id"];
    EXPECT_EQ(rid.size(), 32u);
    EXPECT_EQ(rid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(saves[0].header("Authorization"), "Bearer " + session.sessionToken);
    EXPECT_EQ(saves[0].header("Content-Type"), "application/json");

    // The same id for another operation is refused without a call.
    EXPECT_EQ(run("BUY3", 3), "ERROR|123456789|NONCE_REUSED");
    EXPECT_EQ(run("SAVE4", 4), "ERROR|123456789|RELOAD_REQUIRED");  // slot 4 never read
    EXPECT_TRUE(to("/v1/slots/3/buy").empty());

    // A new id writes on from the version the last answer reported.
    ASSERT_EQ(run("BUY3", 3, "100000002"), "OK|100000002|BUY3|8|1|2|3|4|5|6|7|8|10");
    EXPECT_EQ(json::parse(to("/v1/slots/3/buy").at(0).body)["version"], 7);
    EXPECT_NE(json::parse(to("/v1/slots/3/buy").at(0).body)["request_id"], rid);
}

TEST_F(BridgeRequestTest, StaleVersionIsAConflict) {
    ASSERT_EQ(run("LOAD1", 1, "100000001"), okLoad("LOAD1", 1, {}, "100000001"));
    setSlot(1, dev::BridgeSlot{0, 0, 5, {}});  // another writer moved the slot on
    EXPECT_EQ(run("SAVE1", 1), "ERROR|123456789|CONFLICT_OR_LIMIT");
    EXPECT_FALSE(session.reloadRequired);
}

TEST_F(BridgeRequestTest, TwoUnansweredAttemptsNeedReloadWhileReadsWork) {
    ASSERT_EQ(run("SLOTS", 0, "100000001").substr(0, 3), "OK|");
    dev::loseBridgeWriteAnswers(world.svc(), 2);
    EXPECT_EQ(run("SAVE1", 1), "ERROR|123456789|SERVER_UNAVAILABLE");
    auto attempts = to("/v1/slots/1/save");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].body, attempts[1].body);
    EXPECT_TRUE(session.reloadRequired);

    EXPECT_EQ(run("SAVE1", 1, "100000002"), "ERROR|100000002|RELOAD_REQUIRED");
    EXPECT_EQ(run("BUY2", 2, "100000003"), "ERROR|100000003|RELOAD_REQUIRED");
    EXPECT_EQ(run("SAVE1", 1), "ERROR|123456789|RELOAD_REQUIRED");  // even the very same write
    EXPECT_EQ(to("/v1/slots/1/save").size(), 2u);
    EXPECT_EQ(run("PING", 0, "100000004").substr(0, 3), "OK|");
    EXPECT_EQ(run("SLOTS", 0, "100000005").substr(0, 3), "OK|");
    EXPECT_EQ(run("LOAD1", 1, "100000006").substr(0, 3), "OK|");
    EXPECT_EQ(run("SAVE1", 1, "100000007"), "ERROR|100000007|RELOAD_REQUIRED");
}

// The first attempt reached the service but its answer was lost; the retry carries the same
// request id, so the service answers it as the same write instead of a second one.
TEST_F(BridgeRequestTest, RetryAfterLostAnswerIsTheSameWrite) {
    ASSERT_EQ(run("LOAD1", 1, "100000001").substr(0, 3), "OK|");
    dev::loseBridgeWriteAnswers(world.svc(), 1);
    EXPECT_EQ(run("SAVE1", 1), okLoad("SAVE1", 2, {}));
    auto attempts = to("/v1/slots/1/save");
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].body, attempts[1].body);
    EXPECT_FALSE(session.reloadRequired);
    EXPECT_EQ(dev::bridgeSlot(world.svc(), test::BridgeWorld::kAccountId, 1)->version, 2);
}

TEST_F(BridgeRequestTest, RetryAnsweredWithConflictLeavesReloadClear) {
    ASSERT_EQ(run("LOAD1", 1, "100000001").substr(0, 3), "OK|");
    setSlot(1, dev::BridgeSlot{0, 0, 5, {}});
    world.svc().script("POST", "/v1/slots/1/save", {302, "", "text/plain", {}, "http://127.0.0.1:1/"}, 1);
    EXPECT_EQ(run("SAVE1", 1), "ERROR|123456789|CONFLICT_OR_LIMIT");
    EXPECT_EQ(to("/v1/slots/1/save").size(), 2u);
    EXPECT_FALSE(session.reloadRequired);
}

TEST_F(BridgeRequestTest, MalformedSuccessIsNotRetried) {
    ASSERT_EQ(run("LOAD1", 1, "100000001").substr(0, 3), "OK|");
    world.svc().script("POST", "/v1/slots/1/save", {200, "{not json"}, 1);
    EXPECT_EQ(run("SAVE1", 1), "ERROR|123456789|SERVER_REJECTED");
    EXPECT_EQ(to("/v1/slots/1/save").size(), 1u);
    EXPECT_FALSE(session.reloadRequired);
}

TEST_F(BridgeRequestTest, UnauthorizedClosesTheSession) {
    ASSERT_EQ(run("PING", 0, "100000001").substr(0, 3), "OK|");
    ASSERT_EQ(to("/v1/session").size(), 1u);
    world.svc().script("GET", "/v1/slots/2", {401, "{}"}, 1);
    EXPECT_EQ(run("LOAD2", 2), "ERROR|123456789|SESSION_EXPIRED");
    EXPECT_TRUE(session.sessionToken.empty());
    EXPECT_TRUE(session.sessionKey.empty());
    EXPECT_EQ(run("PING", 0, "100000002").substr(0, 3), "OK|");
    EXPECT_EQ(to("/v1/session").size(), 2u);
}

TEST_F(BridgeRequestTest, PendingWritesAreCapped) {
    ASSERT_EQ(run("LOAD1", 1, "100000001").substr(0, 3), "OK|");
    for (int i = 0; i < 256; ++i)
        session.pendingWrites[std::to_string(200000000 + i)] = bridgeWrite{"SAVE1", json::object(), Context::Clock::now()};
    EXPECT_EQ(run("SAVE1", 1), "ERROR|123456789|RELOAD_REQUIRED");
    EXPECT_TRUE(to("/v1/slots/1/save").empty());
    session.pendingWrites.erase(session.pendingWrites.begin());
    EXPECT_EQ(run("SAVE1", 1).substr(0, 3), "OK|");
}

TEST_F(BridgeRequestTest, GateFailureAnswersWithItsCode) {
    world.edit([](State& s) { s.Processes.clear(); });
    EXPECT_EQ(run("PING", 0), "ERROR|123456789|GAME_NOT_RUNNING");
    EXPECT_TRUE(to("/v1/ping").empty());
}

}  // namespace
}  // namespace tolvera
