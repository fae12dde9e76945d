/*
 * Tests the save-slot routes over HTTP against a dev service started afresh for each test. The
 * fixture trades an account token and an official map hash for a bridge session, and the tests
 * then use that session to save, load and list slots. They cover who may call, how versions and
 * request ids decide the outcome of a save, and which slots and bodies are refused.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ardenix_store.hpp"
#include "bridge_routes.hpp"
#include "service/service_client.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using nlohmann::json;

class ArdenixRoutes : public ::testing::Test {
protected:
    test::ServiceFixture fixture;
    // One deadline for the whole test: the 20 seconds start when the fixture is built and are
    // shared by its requests.
    ContextPtr ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
    std::string hash = std::string(64, 'c');

    dev::DevService& svc() { return fixture.service(); }

    // The hash has to be registered as official before the session is requested with it. EXPECT is
    // used because ASSERT cannot return from a function that yields a value; an answer without a
    // session then throws at the parse or at().
    std::string sessionFor(const std::string& accountId) {
        std::string account = svc().addAccount(User{"n", accountId, "d"});
        dev::addOfficialMapHash(svc(), hash);
        std::string answer;
        auto r = apiRaw(ctx, "/v1/session", account, json{{"map_sha256", hash}}, &answer);
        EXPECT_TRUE(r.ok());
        return json::parse(answer).at("session");
    }
    // Without a body the tests use this to load or list, with one to save. An empty answer becomes
    // a null json, so a test can check the status alone.
    std::pair<std::int64_t, json> call(const std::string& path, const std::string& token,
                                       std::optional<json> body = std::nullopt) {
        std::string answer;
        auto r = apiRaw(ctx, path, token, body, &answer);
        return {r.status, answer.empty() ? json() : json::parse(answer)};
    }
    static json save(std::int64_t version, const std::string& id, std::int64_t level = 3) {
        return json{{"codes", {"AB", "c~"}}, {"level", level}, {"player_name", "플레이어"}, {"request_id", id}, {"version", version}};
    }
};

TEST_F(ArdenixRoutes, OnlyBridgeSessionsMayCall) {
    std::string account = svc().addAccount(User{"n", "acct", "d"});
    // No token, a valid account token that was not traded for a session, and a made-up token.
    for (const std::string& token : {std::string(), account, std::string(43, 'x')}) {
        EXPECT_EQ(call("/v1/ardenix/slots", token).first, 401);
        EXPECT_EQ(call("/v1/ardenix/slots/1", token).first, 401);
        EXPECT_EQ(call("/v1/ardenix/slots/1", token, save(0, std::string(32, 'a'))).first, 401);
    }
}

TEST_F(ArdenixRoutes, VersionedSavesWithRepeatableRequestIds) {
    std::string s = sessionFor("acct");
    const std::string id1(32, '1'), id2(32, '2'), id3(32, '3');

    // The version sent is the one the caller believes is stored: 0 for an empty slot, and the
    // accepted save becomes version 1.
    auto first = call("/v1/ardenix/slots/3", s, save(0, id1));
    EXPECT_EQ(first.first, 200);
    EXPECT_EQ(first.second["version"], 1);
    // A stale version is refused; the very same request id returns the first result unchanged,
    // whatever else the repeat holds.
    EXPECT_EQ(call("/v1/ardenix/slots/3", s, save(0, id2)).first, 409);
    // Version 5 would be stale and level 99 differs, so only a replay of the stored answer can
    // equal the first.
    auto repeat = call("/v1/ardenix/slots/3", s, save(5, id1, 99));
    EXPECT_EQ(repeat, first);
    // Version 1 is current by now, so the 409 comes from id2 having been refused before; the next
    // save needs a fresh id to succeed.
    EXPECT_EQ(call("/v1/ardenix/slots/3", s, save(1, id2)).first, 409);  // the 409 is its answer too
    auto second = call("/v1/ardenix/slots/3", s, save(1, id3, 7));
    EXPECT_EQ(second.first, 200);
    EXPECT_EQ(second.second["version"], 2);

    auto load = call("/v1/ardenix/slots/3", s);
    EXPECT_EQ(load.first, 200);
    // Level 7 comes from the id3 save, which shows that the repeat's level 99 was not stored.
    EXPECT_EQ(load.second, (json{{"version", 2}, {"level", 7}, {"player_name", "플레이어"}, {"codes", {"AB", "c~"}}}));

    auto list = call("/v1/ardenix/slots", s);
    ASSERT_EQ(list.first, 200);
    ASSERT_EQ(list.second["slots"].size(), 1u);
    EXPECT_EQ(list.second["slots"][0]["slot"], 3);
    EXPECT_EQ(list.second["slots"][0]["version"], 2);
    EXPECT_EQ(list.second["slots"][0]["level"], 7);

    // Another account has slots of its own.
    std::string other = sessionFor("acct-2");
    EXPECT_EQ(call("/v1/ardenix/slots", other).second, (json{{"slots", json::array()}}));
    EXPECT_EQ(call("/v1/ardenix/slots/3", other).first, 404);
}

TEST_F(ArdenixRoutes, RefusesBadSlotsAndBodies) {
    std::string s = sessionFor("acct");
    // 0 and 11 lie outside the slot range, 001 is not accepted as a spelling of 1, and 2 is a slot
    // with nothing saved.
    for (const char* path : {"/v1/ardenix/slots/0", "/v1/ardenix/slots/11", "/v1/ardenix/slots/001", "/v1/ardenix/slots/2"})
        EXPECT_EQ(call(path, s).first, 404) << path;
    const std::string id(32, 'a');
    // Each body breaks one rule and carries an id not used by the others, so no 422 can be a
    // replay of an earlier answer.
    std::vector<std::pair<std::string, json>> bodies = {
        {"no request id", json{{"codes", {"A"}}, {"level", 1}, {"player_name", "p"}, {"version", 0}}},
        {"upper-case id", save(0, std::string(32, 'A'))},
        {"short id", save(0, std::string(31, 'a'))},
        {"no codes", json{{"codes", json::array()}, {"level", 1}, {"player_name", "p"}, {"request_id", id}, {"version", 0}}},
        {"level 0", save(0, std::string(32, 'b'), 0)},
        {"level 10001", save(0, std::string(32, 'c'), 10001)},
        {"code with quote", json{{"codes", {"A\""}}, {"level", 1}, {"player_name", "p"}, {"request_id", std::string(32, 'd')}, {"version", 0}}},
    };
    for (const auto& [name, body] : bodies) EXPECT_EQ(call("/v1/ardenix/slots/1", s, body).first, 422) << name;
    // Still empty, so none of the refused bodies left a save behind.
    EXPECT_EQ(call("/v1/ardenix/slots", s).second, (json{{"slots", json::array()}}));
}

}  // namespace
}  // namespace tolvera
