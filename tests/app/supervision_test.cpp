#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/supervision.hpp"
#include "core/companion.hpp"
#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "detect/map_verify.hpp"
#include "map_routes.hpp"
#include "support/companion_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_game_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using test::FakeGame;
using test::TempDir;
using namespace std::chrono_literals;

constexpr const char* kMapSha = "60be9861750facbfad8758254a2f76c0cfe78d54459a3bc187d49b1401fcd8e8";  // "map"

// A companion whose polls see the real process listing, narrowed to the fake games this test
// started (tests running beside it start games of their own).
class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        setProbeProgramForTesting(TOLVERA_PROGRAM);
        c = newCompanion();
        loop = std::make_unique<::tolvera::Supervision>(*c);
        loop->gameLister = [this](const ContextPtr& ctx) -> Result<std::vector<GameProcess>> {
            if (listingFails) return fail(kProcessListFailed);
            auto all = gameProcesses(ctx);
            if (!all) return all;
            std::vector<GameProcess> mine;
            std::lock_guard lock(gamesMu);
            for (auto& p : *all)
                if (std::any_of(games.begin(), games.end(), [&](auto& g) { return g->pid() == p.PID; })) mine.push_back(p);
            return mine;
        };
        official = (dir.path() / "Tolvera RPG.w3x").string();
        test::writeFile(official, "map");
        dev::setMapReleases(svc(), {MapRelease{kMapSha, "tolvera", "Tolvera RPG", "1.2", 12}});
    }
    void TearDown() override {
        c->stop();
        c->joinTasks();
        setProbeProgramForTesting("");
    }

    dev::DevService& svc() { return fixture.service(); }
    FakeGame& startGame(const std::vector<std::string>& files, const std::string& name = "Warcraft III.exe") {
        auto program = test::gameCopy(dir.path(), name);
        std::lock_guard lock(gamesMu);
        games.push_back(std::make_unique<FakeGame>(program, files));
        return *games.back();
    }
    void endGames() {
        std::lock_guard lock(gamesMu);
        games.clear();
    }
    void answerMe(const User& u) {
        svc().script("GET", "/v1/me", {.status = 200, .body = nlohmann::json(u).dump()});
    }
    // Map fields set as a verification from before would leave them.
    void earlierMatch() {
        std::lock_guard lock(c->mu);
        c->state.MapPath = "/earlier/Old.w3x";
        c->state.MapHash = std::string(64, 'e');
        c->state.MapStatus = kMapReady;
        c->state.Release = std::make_shared<const MapRelease>(MapRelease{std::string(64, 'e'), "old"});
    }

    test::ServiceFixture fixture;
    TempDir dir;
    std::shared_ptr<Companion> c;
    std::unique_ptr<::tolvera::Supervision> loop;  // the loop under test, on `c`
    std::mutex gamesMu;
    std::vector<std::unique_ptr<FakeGame>> games;
    bool listingFails = false;
    std::string official;
};

TEST_F(Supervision, SignedOutPollsListProcessesAndTouchNothingElse) {
    auto& game = startGame({official});
    earlierMatch();
    auto before = c->Snapshot();
    loop->poll();
    auto s = c->Snapshot();
    ASSERT_EQ(s.Processes.size(), 1u);
    EXPECT_EQ(s.Processes[0].PID, game.pid());
    EXPECT_EQ(s.Processes[0].Path, (dir.path() / "Warcraft III.exe").string());
    EXPECT_EQ(s.Processes[0].MapPath, official);
    EXPECT_EQ(s.ProcessError, "");
    EXPECT_EQ(s.MapPath, before.MapPath);
    EXPECT_EQ(s.MapHash, before.MapHash);
    EXPECT_EQ(s.MapStatus, before.MapStatus);
    EXPECT_EQ(s.Release, before.Release);
    EXPECT_TRUE(svc().requests().empty());
}

TEST_F(Supervision, WithoutExactlyOneGameHoldingOneMapTheMapStateWaits) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::size_t processes;
    };
    auto other = (dir.path() / "Other.w3m").string();
    test::writeFile(other, "other");
    const Case cases[] = {
        {"no game", [] {}, 0},
        {"two games", [&] { startGame({official}); startGame({official}, "war3.exe"); }, 2},
        {"one game with two maps", [&] { startGame({official, other}); }, 1},
        {"one game without a map", [&] { startGame({}); }, 1},
        {"listing failed", [&] { listingFails = true; }, 0},
    };
    test::signIn(*c, svc());
    for (const auto& cs : cases) {
        endGames();
        listingFails = false;
        cs.arrange();
        earlierMatch();
        svc().clearRequests();
        loop->poll();
        auto s = c->Snapshot();
        EXPECT_EQ(s.Processes.size(), cs.processes) << cs.what;
        EXPECT_EQ(s.ProcessError, listingFails ? kProcessListFailed : "") << cs.what;
        EXPECT_EQ(s.MapStatus, "게임 연결 대기") << cs.what;
        EXPECT_EQ(s.MapPath, "") << cs.what;
        EXPECT_EQ(s.MapHash, "") << cs.what;
        EXPECT_FALSE(s.Release) << cs.what;
        EXPECT_TRUE(svc().requestsTo("/v1/maps").empty()) << cs.what;
        EXPECT_EQ(svc().requestsTo("/v1/me").size(), 1u) << cs.what;
    }
}

TEST_F(Supervision, OfficialMapIsVerifiedOnceAndANewMapAgain) {
    test::signIn(*c, svc());
    startGame({official});
    loop->poll();
    auto s = c->Snapshot();
    ASSERT_EQ(s.Processes.size(), 1u);
    EXPECT_EQ(s.MapPath, official);
    EXPECT_EQ(s.MapHash, kMapSha);
    EXPECT_EQ(s.MapStatus, "게임 연결 준비 완료");
    ASSERT_TRUE(s.Release);
    EXPECT_EQ(s.Release->RPGID, "tolvera");

    loop->poll();
    loop->poll();
    EXPECT_EQ(svc().requestsTo("/v1/maps").size(), 1u) << "a matched map is not verified again";

    // The game switches to another map: the next poll verifies it.
    auto next = (dir.path() / "Next.w3x").string();
    test::writeFile(next, "next");
    endGames();
    startGame({next});
    loop->poll();
    s = c->Snapshot();
    EXPECT_EQ(svc().requestsTo("/v1/maps").size(), 2u);
    EXPECT_EQ(s.MapPath, next);
    EXPECT_EQ(s.MapStatus, "미등록 또는 허용되지 않은 파일 · 수정 여부 단정 불가");
    EXPECT_FALSE(s.Release);

    // Not matched: every poll tries again.
    loop->poll();
    EXPECT_EQ(svc().requestsTo("/v1/maps").size(), 3u);

    // The game ends.
    endGames();
    loop->poll();
    s = c->Snapshot();
    EXPECT_TRUE(s.Processes.empty());
    EXPECT_EQ(s.MapStatus, "게임 연결 대기");
    EXPECT_EQ(s.MapPath, "");
}

TEST_F(Supervision, ClosedUpdateGateLeavesTheMapAloneButChecksTheAccount) {
    test::signIn(*c, svc());
    {
        std::lock_guard lock(c->mu);
        c->state.UpdateChecked = false;
    }
    startGame({official});
    auto before = c->Snapshot();
    loop->poll();
    auto s = c->Snapshot();
    EXPECT_EQ(s.MapStatus, before.MapStatus);
    EXPECT_EQ(s.MapPath, before.MapPath);
    EXPECT_TRUE(svc().requestsTo("/v1/maps").empty());
    EXPECT_EQ(svc().requestsTo("/v1/me").size(), 1u);
}

TEST_F(Supervision, AccountCheckRefreshesTheUserOrDropsTheSignIn) {
    std::string token = test::signIn(*c, svc());
    startGame({official});
    User renamed{"renamed", "acct-tester", "Renamed"};
    answerMe(renamed);
    loop->poll();
    auto s = c->Snapshot();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(*s.User, renamed);
    EXPECT_EQ(svc().requestsTo("/v1/me").back().header("Authorization"), "Bearer " + token);
    ASSERT_TRUE(s.Release);

    {
        std::lock_guard lock(c->mu);
        c->state.Games = {SavedGame{"tolvera", "Tolvera RPG", 1, {SavedSlot{1, 50, "hero", 1700000000}}}};
        c->state.Message = "";
    }
    svc().clearScripts();
    svc().script("GET", "/v1/me", {.status = 401, .body = "{}"});
    loop->poll();
    s = c->Snapshot();
    EXPECT_FALSE(s.User);
    EXPECT_FALSE(s.Release);
    EXPECT_EQ(s.Message, "로그인이 만료되었습니다");
    EXPECT_EQ(s.Games.size(), 1u) << "the saved-slot list stays";
    EXPECT_EQ(s.MapPath, official);
    EXPECT_EQ(s.MapHash, kMapSha);
    EXPECT_EQ(s.MapStatus, "게임 연결 준비 완료");
    {
        std::lock_guard lock(c->mu);
        EXPECT_EQ(c->token, "");
    }

    // Signed out now: the next poll sends nothing.
    svc().clearRequests();
    loop->poll();
    EXPECT_TRUE(svc().requests().empty());
}

TEST_F(Supervision, LateRefusalDoesNotDropANewSignIn) {
    test::signIn(*c, svc());
    svc().script("GET", "/v1/me", {.status = 401, .body = "{}", .delay = 500ms});
    User newcomer{"newcomer", "acct-new", "New"};
    std::thread signInMeanwhile([&] {
        ASSERT_TRUE(test::eventually([&] { return !svc().requestsTo("/v1/me").empty(); }));
        std::lock_guard lock(c->mu);
        c->token = "new-token";
        c->state.User = std::make_shared<const User>(newcomer);
    });
    loop->poll();
    signInMeanwhile.join();
    auto s = c->Snapshot();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(*s.User, newcomer);
    EXPECT_EQ(s.Message, "");
    std::lock_guard lock(c->mu);
    EXPECT_EQ(c->token, "new-token");
}

TEST_F(Supervision, NoConnectionKeepsTheSignIn) {
    test::signIn(*c, svc());
    c->message("earlier notice");
    fixture.service().stop();
    loop->poll();
    auto s = c->Snapshot();
    ASSERT_TRUE(s.User);
    EXPECT_EQ(s.Message, "earlier notice");
    std::lock_guard lock(c->mu);
    EXPECT_FALSE(c->token.empty());
}

TEST_F(Supervision, RunPollsUntilStopped) {
    // run() starts the bridges too; they keep their folders under this home, not the real one.
    TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    loop->pollPeriod = 50ms;
    auto waitFor = [&](const std::function<bool(const State&)>& ready) {
        return test::eventually([&] { return ready(c->Snapshot()); }, 10s);
    };
    c->spawn([this] { loop->run(); });
    auto& game = startGame({official});
    EXPECT_TRUE(waitFor([&](const State& s) { return s.Processes.size() == 1 && s.Processes[0].PID == game.pid(); }));
    endGames();
    EXPECT_TRUE(waitFor([](const State& s) { return s.Processes.empty(); }));
    auto stopped = std::chrono::steady_clock::now();
    c->stop();
    c->joinTasks();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

}  // namespace
}  // namespace tolvera
