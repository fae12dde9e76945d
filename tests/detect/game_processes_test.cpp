#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "detect/game_processes.hpp"
#include "detect/map_probe.hpp"
#include "support/fake_game_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using test::FakeGame;
using test::TempDir;

// The listed processes that this test started (others may run games beside it), by number.
std::map<std::int64_t, GameProcess> ours(const std::vector<GameProcess>& all,
                                         const std::vector<std::unique_ptr<FakeGame>>& games) {
    std::map<std::int64_t, GameProcess> out;
    for (const auto& p : all)
        for (const auto& g : games)
            if (g->pid() == p.PID) out[p.PID] = p;
    return out;
}

class GameProcesses : public ::testing::Test {
protected:
    void SetUp() override { setProbeProgramForTesting(TOLVERA_PROGRAM); }
    void TearDown() override { setProbeProgramForTesting(""); }
    TempDir dir;
};

TEST_F(GameProcesses, FindsGamesByExecutableOrFirstArgumentWithTheirOneMap) {
    auto map = (dir.path() / "Tolvera.w3x").string();
    auto other = (dir.path() / "Other.w3m").string();
    test::writeFile(map, "map");
    test::writeFile(other, "other");
    const std::string wineArgv0 = R"(C:\Program Files\Warcraft III\_retail_\x86_64\Warcraft III.exe)";

    struct Case {
        const char* what;
        std::string program;             // a copy's name, or empty for the fake game under --as
        std::string argv0;               // with --as
        std::vector<std::string> files;
        bool listed;
        std::string path;                // expected Path
        std::string mapPath;
    };
    const std::vector<Case> cases = {
        {"exe named Warcraft III.exe", "Warcraft III.exe", "", {map}, true, (dir.path() / "Warcraft III.exe").string(), map},
        {"exe named WarcraftIII.exe, two maps", "WarcraftIII.exe", "", {map, other}, true,
         (dir.path() / "WarcraftIII.exe").string(), ""},
        {"exe named war3.exe, no map", "war3.exe", "", {}, true, (dir.path() / "war3.exe").string(), ""},
        {"under Wine: Windows path in argv[0]", "", wineArgv0, {map}, true, wineArgv0, map},
        {"under Wine: relative argv[0]", "", "war3.exe", {other}, true, "war3.exe", other},
        {"other program", "warcraft.exe", "", {map}, false, "", ""},
        {"name only inside the path", "", R"(C:\war3.exe\launcher.exe)", {map}, false, "", ""},
        {"longer name", "", "/opt/war3.exe.bak", {map}, false, "", ""},
    };
    std::vector<std::unique_ptr<FakeGame>> games;
    for (const auto& c : cases) {
        if (c.program.empty()) {
            std::vector<std::string> args{"--as", c.argv0};
            args.insert(args.end(), c.files.begin(), c.files.end());
            games.push_back(std::make_unique<FakeGame>(TOLVERA_FAKE_GAME, args));
        } else {
            games.push_back(std::make_unique<FakeGame>(test::gameCopy(dir.path(), c.program), c.files));
        }
    }

    auto listed = gameProcesses(Context::background());
    ASSERT_TRUE(listed) << listed.error().text;
    auto found = ours(*listed, games);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto it = found.find(games[i]->pid());
        ASSERT_EQ(it != found.end(), c.listed) << c.what;
        if (!c.listed) continue;
        EXPECT_EQ(it->second.Path, c.path) << c.what;
        EXPECT_EQ(it->second.MapPath, c.mapPath) << c.what;
    }
    // The listing keeps its order: process numbers ascending.
    std::vector<std::int64_t> order;
    for (const auto& p : *listed) order.push_back(p.PID);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// Here the maps are read in this process: a probe copy that never answers changes nothing, and
// the bare listing leaves them out.
TEST_F(GameProcesses, ReadsTheOpenMapsWithoutAProbeCopy) {
    auto map = (dir.path() / "Tolvera.w3x").string();
    test::writeFile(map, "map");
    std::vector<std::unique_ptr<FakeGame>> games;
    games.push_back(std::make_unique<FakeGame>(test::gameCopy(dir.path(), "war3.exe"), std::vector<std::string>{map}));
    setProbeProgramForTesting(TOLVERA_FAKE_GAME);

    auto listed = gameProcesses(Context::background());
    ASSERT_TRUE(listed) << listed.error().text;
    auto found = ours(*listed, games);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->second.MapPath, map);

    auto bare = listGameProcesses();
    ASSERT_TRUE(bare) << bare.error().text;
    auto foundBare = ours(*bare, games);
    ASSERT_EQ(foundBare.size(), 1u);
    EXPECT_EQ(foundBare.begin()->second.Path, (dir.path() / "war3.exe").string());
    EXPECT_EQ(foundBare.begin()->second.MapPath, "");
}

TEST_F(GameProcesses, EndedContextFailsTheListing) {
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    auto listed = gameProcesses(ctx);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "리포지드 프로세스를 조회하지 못했습니다");
}

// A game another user runs on the machine: the system refuses this user its open files, and it is
// neither listed as the player's game nor looked into. The listing runs in a child that has become
// another user; the game is this test's (root's).
TEST_F(GameProcesses, AnotherUsersGameIsNotThePlayers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to become another user";
    auto map = (dir.path() / "Tolvera.w3x").string();
    test::writeFile(map, "map");
    FakeGame game(test::gameCopy(dir.path(), "Warcraft III.exe"), {map});
    auto mine = listGameProcesses();
    ASSERT_TRUE(mine);
    ASSERT_TRUE(std::any_of(mine->begin(), mine->end(), [&](const auto& p) { return p.PID == game.pid(); }));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1: could not become another user; 2: the game's first argument is unreadable, so the
        // test would prove nothing; 3: listed; 0: left out.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const std::string cmdline = "/proc/" + std::to_string(game.pid()) + "/cmdline";
        if (::access(cmdline.c_str(), R_OK) != 0) ::_exit(2);
        auto listed = listGameProcesses();
        if (!listed) ::_exit(4);
        for (const auto& p : *listed)
            if (p.PID == game.pid()) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvera
