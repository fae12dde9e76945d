#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "bridge/bridge_session.hpp"
#include "detect/map_verify.hpp"
#include "service/service_client.hpp"
#include "support/bridge_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BridgeSessionTest : public ::testing::Test {
protected:
    test::BridgeWorld world;
    bridgeSession session;

    BridgeOutcome ensure(std::int64_t slot = 0) {
        auto ctx = Context::withTimeout(world.companion->ctx, std::chrono::seconds(12));
        return ensureBridgeSession(*world.companion, ctx, session, slot);
    }
    std::string code(std::int64_t slot = 0) {
        auto r = ensure(slot);
        return r ? "" : r.error().code;
    }
    std::size_t sessionRequests() { return world.svc().requestsTo("/v1/session").size(); }
};

TEST(BridgeError, MapsStatusToCode) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "SERVER_UNAVAILABLE"},  {401, "SESSION_EXPIRED"},   {403, "MAP_OR_ACCOUNT_REJECTED"},
        {404, "EMPTY_SLOT"},        {409, "CONFLICT_OR_LIMIT"}, {422, "INVALID_SAVE_DATA"},
        {200, "SERVER_REJECTED"},   {400, "SERVER_REJECTED"},   {500, "SERVER_REJECTED"},
        {503, "SERVER_REJECTED"},   {302, "SERVER_REJECTED"},
    };
    for (auto& [status, expected] : cases) EXPECT_EQ(bridgeError(status).code, expected) << status;
}

// Each row breaks one condition. The map file is removed first, so a row that reached the hash
// would answer MAP_CHANGED instead: the earlier tests must decide before the file is read.
TEST_F(BridgeSessionTest, GateRefusesInOrderBeforeHashing) {
    struct Case {
        const char* name;
        std::int64_t slot;
        std::function<void(Companion&)> breakIt;
        std::string code;
    };
    auto withProcesses = [](std::vector<GameProcess> p) { return [p](Companion& c) { c.state.Processes = p; }; };
    std::vector<Case> cases = {
        {"signed out", 0, [](Companion& c) { c.token.clear(); }, "LOGIN_OR_UPDATE_REQUIRED"},
        {"no user", 0, [](Companion& c) { c.state.User.reset(); }, "LOGIN_OR_UPDATE_REQUIRED"},
        {"update not checked", 0, [](Companion& c) { c.state.UpdateChecked = false; }, "LOGIN_OR_UPDATE_REQUIRED"},
        {"update pending", 0, [](Companion& c) { c.state.UpdatePending = true; }, "LOGIN_OR_UPDATE_REQUIRED"},
        {"listing failed", 0, [](Companion& c) { c.state.ProcessError = "x"; }, "GAME_NOT_RUNNING"},
        {"no game", 0, withProcesses({}), "GAME_NOT_RUNNING"},
        {"two games", 0, [](Companion& c) { c.state.Processes.push_back(c.state.Processes[0]); c.state.Processes[1].PID = 7; },
         "GAME_NOT_RUNNING"},
        {"no release", 0, [](Companion& c) { c.state.Release.reset(); }, "OFFICIAL_MAP_REQUIRED"},
        {"no map path", 0, [](Companion& c) { c.state.MapPath.clear(); }, "OFFICIAL_MAP_REQUIRED"},
        {"no map hash", 0, [](Companion& c) { c.state.MapHash.clear(); }, "OFFICIAL_MAP_REQUIRED"},
        {"other map open", 0, [](Companion& c) { c.state.Processes[0].MapPath += ".other.w3x"; }, "OFFICIAL_MAP_REQUIRED"},
        {"slot beyond count", 11, [](Companion&) {}, "INVALID_SLOT"},
        {"no slots", 1,
         [](Companion& c) {
             auto r = *c.state.Release;
             r.Slots = 0;
             c.state.Release = std::make_shared<const MapRelease>(r);
         },
         "INVALID_SLOT"},
    };
    const auto saved = world.companion->Snapshot();
    const std::string savedToken = world.accountToken;
    const std::string mapBytes = test::readFile(world.mapPath);
    fs::remove(world.mapPath);
    for (auto& c : cases) {
        {
            std::lock_guard lock(world.companion->mu);
            world.companion->state = saved;
            world.companion->token = savedToken;
            c.breakIt(*world.companion);
        }
        EXPECT_EQ(code(c.slot), c.code) << c.name;
    }
    EXPECT_EQ(sessionRequests(), 0u);
    EXPECT_EQ(world.companion->Snapshot().MapStatus, "게임 연결 준비 완료");
}

TEST_F(BridgeSessionTest, AcceptsSlotLimitsAndCaseOnlyPathDifferences) {
    const std::string path = world.mapPath.string();
    std::string upper = path;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string processMap;
        std::int64_t slot;
    };
    for (const Case& c : {Case{path, 0}, Case{path, 10}, Case{upper, 1}}) {
        world.edit([&](State& s) { s.Processes[0].MapPath = c.processMap; });
        auto r = ensure(c.slot);
        EXPECT_TRUE(r) << c.processMap << " slot " << c.slot << ": " << (r ? "" : r.error().code);
    }
}

TEST_F(BridgeSessionTest, NonAsciiPathsCompareByCaseFolding) {
    fs::path accented = world.home.path() / "Maps" / "Été Ωmega.w3x";
    fs::copy_file(world.mapPath, accented);
    world.edit([&](State& s) {
        s.MapPath = accented.string();
        s.Processes[0].MapPath = (world.home.path() / "MAPS" / "éTÉ ωMEGA.W3X").string();
    });
    EXPECT_EQ(code(), "");
    world.edit([&](State& s) { s.Processes[0].MapPath = (world.home.path() / "Maps" / "Ete Omega.w3x").string(); });
    EXPECT_EQ(code(), "OFFICIAL_MAP_REQUIRED");
}

TEST_F(BridgeSessionTest, ChangedMapIsReportedOnceThenNeedsVerification) {
    test::writeFile(world.mapPath, "tampered");
    EXPECT_EQ(code(), "MAP_CHANGED");
    auto snap = world.companion->Snapshot();
    EXPECT_EQ(snap.MapStatus, "맵이 변경되었습니다. 다시 검사하세요");
    EXPECT_EQ(snap.Release, nullptr);
    EXPECT_EQ(code(), "OFFICIAL_MAP_REQUIRED");
    EXPECT_EQ(sessionRequests(), 0u);
}

// Whether this process has `file` open: the gate is hashing it.
bool hashing(const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
}

// A map large enough that its hash takes a while: sparse, so it costs no disk.
fs::path largeMap(const fs::path& dir, const std::string& name, std::uint64_t size) {
    auto p = dir / name;
    test::writeFile(p, "map");
    fs::resize_file(p, size);
    return p;
}

// Waits until the gate hashes `file`, checking often: the hash takes a fraction of a second.
bool waitForHashing(const fs::path& file) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!hashing(file)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// While a request hashes the map of its snapshot, the poll verifies another one. The request then
// finds its map changed, but the newer verification is not the one it compared and stays.
TEST_F(BridgeSessionTest, AChangedMapLeavesANewerVerificationAlone) {
    // Hashed whole within the request's budget even on a busy machine, yet long enough to be seen.
    const auto old = largeMap(world.home.path(), "Old.w3x", 64u << 20);
    const std::string claimed(64, 'a');  // what the old map was verified as; its bytes hash otherwise
    world.edit([&](State& s) {
        s.MapPath = old.string();
        s.MapHash = claimed;
        s.Processes[0].MapPath = old.string();
        s.Release = std::make_shared<const MapRelease>(MapRelease{claimed, "tolvera", "Tolvera", "1.0", 10});
    });
    std::string answer;
    std::thread request([&] { answer = code(); });
    bool seen = waitForHashing(old);
    world.edit([&](State& s) {
        s.MapPath = world.mapPath.string();
        s.MapHash = world.mapHash;
        s.Processes[0].MapPath = world.mapPath.string();
        s.MapStatus = "게임 연결 준비 완료";
        s.Release = std::make_shared<const MapRelease>(MapRelease{world.mapHash, "tolvera", "Tolvera", "1.1", 10});
    });
    request.join();
    ASSERT_TRUE(seen) << "the request never hashed the old map";
    EXPECT_EQ(answer, "MAP_CHANGED");
    auto snap = world.companion->Snapshot();
    EXPECT_EQ(snap.MapStatus, "게임 연결 준비 완료");
    ASSERT_NE(snap.Release, nullptr);
    EXPECT_EQ(snap.Release->Version, "1.1");
}

// A request whose budget ends while the map is hashed learns nothing about the map: it answers
// as for a call without an answer and leaves the verification as it was.
TEST_F(BridgeSessionTest, ABudgetEndingDuringTheHashKeepsTheVerification) {
    const auto big = largeMap(world.home.path(), "Big.w3x", kMaxMapBytes);
    world.edit([&](State& s) {
        s.MapPath = big.string();
        s.Processes[0].MapPath = big.string();
    });
    auto ctx = Context::withCancel(world.companion->ctx);
    BridgeOutcome outcome;
    std::thread request([&] { outcome = ensureBridgeSession(*world.companion, ctx, session, 0); });
    bool seen = waitForHashing(big);
    ctx->cancel();
    request.join();
    ASSERT_TRUE(seen) << "the request never hashed the map";
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "SERVER_UNAVAILABLE");
    auto snap = world.companion->Snapshot();
    EXPECT_EQ(snap.MapStatus, "게임 연결 준비 완료");
    EXPECT_NE(snap.Release, nullptr);
    EXPECT_EQ(sessionRequests(), 0u);
}

TEST_F(BridgeSessionTest, ReleaseWithAnotherHashCountsAsChanged) {
    world.edit([&](State& s) {
        auto r = *s.Release;
        r.Hash = std::string(64, 'a');
        s.Release = std::make_shared<const MapRelease>(r);
    });
    EXPECT_EQ(code(), "MAP_CHANGED");
}

TEST_F(BridgeSessionTest, SessionIsOpenedOnceAndReplacedWhenTheKeyChanges) {
    ASSERT_EQ(code(), "");
    auto requests = world.svc().requestsTo("/v1/session");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + world.accountToken);
    EXPECT_EQ(json::parse(requests[0].body), (json{{"map_sha256", world.mapHash}}));
    EXPECT_EQ(session.sessionKey, world.accountToken + std::string(1, '\0') + world.mapHash + std::string(1, '\0') + "4242");
    EXPECT_GE(session.sessionToken.size(), 32u);

    ASSERT_EQ(code(), "");
    EXPECT_EQ(sessionRequests(), 1u);

    // A new game process starts a new session with fresh bookkeeping.
    const std::string firstToken = session.sessionToken;
    session.slotVersions[3] = 7;
    session.pendingWrites["123456789"] = bridgeWrite{"SAVE3", json::object(), Context::Clock::now()};
    session.reloadRequired = true;
    world.edit([](State& s) { s.Processes[0].PID = 5151; });
    ASSERT_EQ(code(), "");
    EXPECT_EQ(sessionRequests(), 2u);
    EXPECT_NE(session.sessionToken, firstToken);
    EXPECT_TRUE(session.slotVersions.empty());
    EXPECT_TRUE(session.pendingWrites.empty());
    EXPECT_FALSE(session.reloadRequired);

    // So does another sign-in.
    std::string other = world.svc().addAccount(User{"other", "acct-2", "Other"});
    {
        std::lock_guard lock(world.companion->mu);
        world.companion->token = other;
    }
    ASSERT_EQ(code(), "");
    EXPECT_EQ(sessionRequests(), 3u);
    EXPECT_EQ(world.svc().requestsTo("/v1/session").back().header("Authorization"), "Bearer " + other);
}

TEST_F(BridgeSessionTest, SessionTokenLengthIsChecked) {
    struct Case {
        std::size_t length;
        bool accepted;
    };
    for (Case c : {Case{31, false}, Case{32, true}, Case{128, true}, Case{129, false}}) {
        session = bridgeSession{};
        world.svc().script("POST", "/v1/session", {200, json{{"session", std::string(c.length, 't')}}.dump()}, 1);
        EXPECT_EQ(code(), c.accepted ? "" : "INVALID_SERVER_RESPONSE") << c.length;
        EXPECT_EQ(session.sessionToken.size(), c.accepted ? c.length : 0u) << c.length;
    }
    // A refused token leaves the session closed, so the next request asks again.
    session = bridgeSession{};
    world.svc().script("POST", "/v1/session", {200, R"({"other":"x"})"}, 1);
    EXPECT_EQ(code(), "INVALID_SERVER_RESPONSE");
    const auto before = sessionRequests();
    EXPECT_EQ(code(), "");
    EXPECT_EQ(sessionRequests(), before + 1);
}

TEST_F(BridgeSessionTest, FailedSessionRequestMapsItsStatusAndKeepsTheRecord) {
    struct Case {
        dev::ScriptedAnswer answer;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{503, "{}"}, "SERVER_REJECTED"},
        {{403, "{}"}, "MAP_OR_ACCOUNT_REJECTED"},
        {{401, "{}"}, "SESSION_EXPIRED"},
        {{200, "{not json"}, "SERVER_REJECTED"},
        {{204, ""}, "INVALID_SERVER_RESPONSE"},
        {{302, "", "text/plain", {}, "http://127.0.0.1:1/"}, "SERVER_UNAVAILABLE"},
    };
    bridgeSession before;
    before.sessionKey = "old-key";
    before.sessionToken = std::string(40, 'o');
    before.slotVersions[2] = 9;
    for (const auto& c : cases) {
        session = before;
        world.svc().script("POST", "/v1/session", c.answer, 1);
        EXPECT_EQ(code(), c.code) << c.answer.status;
        EXPECT_EQ(session.sessionKey, "old-key");
        EXPECT_EQ(session.slotVersions.at(2), 9);
    }
}

TEST_F(BridgeSessionTest, UnreachableServiceIsServerUnavailable) {
    world.svc().stop();
    EXPECT_EQ(code(), "SERVER_UNAVAILABLE");
}

TEST_F(BridgeSessionTest, DevServiceGrantsSessionsOnlyForOfficialMaps) {
    auto ctx = Context::withTimeout(world.companion->ctx, std::chrono::seconds(5));
    auto r = api(ctx, "/v1/session", world.accountToken, json{{"map_sha256", std::string(64, 'b')}});
    EXPECT_EQ(r.status, 403);
    r = api(ctx, "/v1/session", "unknown-token", json{{"map_sha256", world.mapHash}});
    EXPECT_EQ(r.status, 401);
}

}  // namespace
}  // namespace tolvera
