/*
 * Covers how map files held open by another process are found, from path rules checked in this
 * process up to the built program run as a probe. The command-line tests start that program
 * through runProgram, mostly against a FakeGame process, and read its exit status: 0 comes with a
 * JSON array of paths, 2 means a bad process number, 3 a process that is gone, and 4 an answer
 * that could not be written. The ProbeGameMaps tests take the caller's side, where probeGameMaps
 * starts the program set by setProbeProgramForTesting and turns its output into a list or an
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "detect/map_probe.hpp"
#include "platform/child_process.hpp"
#include "support/fake_game_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using test::FakeGame;
using test::TempDir;

ContextPtr within(std::chrono::seconds s) { return Context::withTimeout(Context::background(), s); }

// Runs the real program with `args` and returns its exit status and output.
ChildOutput runProgram(const std::vector<std::string>& args) {
    // The limit turns a hanging program into a failed test. A run that gave no result comes back
    // as status -1, which none of the callers expects, so their own checks fail as well.
    auto r = runChild(within(std::chrono::seconds(10)), TOLVERA_PROGRAM, args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : ChildOutput{-1, {}};
}

TEST(MapFilePath, FollowsTheExtensionAndAbsolutePathRule) {
    struct Case {
        const char* path;
        bool map;
    };
    // Only the last path component counts, and letter case does not matter. "/games/maps/.w3x"
    // passes because nothing has to stand before the dot, while "/games/maps/w3x" has no dot at
    // all.
    const Case cases[] = {
        {"/games/maps/Tolvera.w3x", true},
        {"/games/maps/TOLVERA.W3X", true},
        {"/games/maps/old.W3m", true},
        {"/games/maps/x.w3x.bak", false},
        {"/games/maps/x.w3x.tmp", false},
        {"/games/maps.w3x/noext", false},  // the dot belongs to the folder
        {"/games/map.w3x\\noext", false},  // a backslash separates too
        {"maps/x.w3x", false},
        {"x.w3x", false},
        {"/games/maps/.w3x", true},
        {"/games/maps/w3x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isMapFilePath(c.path), c.map) << c.path;
}

TEST(MapPathList, KeepsTheFirstSpellingOfEachPathAndOnlyMaps) {
    MapPathList list;
    // add() answers whether the path was stored, so both a repeat in other letter case and a file
    // that is no map give false.
    EXPECT_TRUE(list.add("/m/First.w3x"));
    EXPECT_FALSE(list.add("/m/first.W3X"));
    EXPECT_FALSE(list.add("/m/notes.txt"));
    EXPECT_TRUE(list.add("/m/Second.w3m"));
    EXPECT_FALSE(list.add("/m/FIRST.w3x"));
    EXPECT_EQ(list.paths(), (std::vector<std::string>{"/m/First.w3x", "/m/Second.w3m"}));
}

TEST(LongPathPrefix, IsRemovedForDrivesAndShares) {
    struct Case {
        const char* in;
        const char* out;
    };
    // For a share, "UNC\" goes together with the prefix and two backslashes take its place. Paths
    // without the prefix come back unchanged.
    const Case cases[] = {
        {R"(\\?\C:\Maps\a.w3x)", R"(C:\Maps\a.w3x)"},
        {R"(\\?\UNC\server\share\Maps\a.w3x)", R"(\\server\share\Maps\a.w3x)"},
        {R"(C:\Maps\a.w3x)", R"(C:\Maps\a.w3x)"},
        {R"(\\server\share\a.w3x)", R"(\\server\share\a.w3x)"},
        {R"(\\?\)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(stripLongPathPrefix(c.in), c.out) << c.in;
}

TEST(MapProbeMode, OtherCommandLinesAreNoProbe) {
    std::vector<std::vector<std::string>> lines = {
        {"prog"},
        {"prog", "--probe-game-maps"},
        {"prog", "--probe-game-maps", "12", "extra"},
        {"prog", "--probe-game-map", "12"},
        {"prog", "12", "--probe-game-maps"},
    };
    for (auto& line : lines) {
        std::vector<char*> argv;
        for (auto& a : line) argv.push_back(a.data());
        // Built like main's argv: a closing null pointer that the count leaves out.
        argv.push_back(nullptr);
        EXPECT_FALSE(handleMapProbeMode(static_cast<int>(line.size()), argv.data())) << line.size();
    }
}

TEST(MapProbeMode, BadProcessNumbersEndWithStatus2AndPrintNothing) {
    // 4294967296 is 2^32, one more than 32 bits hold, and the twenty nines overflow 64 bits too.
    // Signs, blanks and a hex prefix are refused rather than skipped.
    for (const char* number : {"0", "-5", "+5", "12x", " 12", "12 ", "", "4294967296", "99999999999999999999", "0x10"}) {
        auto r = runProgram({"--probe-game-maps", number});
        EXPECT_EQ(r.exitStatus, 2) << '"' << number << '"';
        EXPECT_EQ(r.out, "") << '"' << number << '"';
    }
}

TEST(MapProbeMode, ProcessThatEndedEndsWithStatus3) {
    // A finished child of ours, already reaped: its number names no process now.
    pid_t gone;
    {
        FakeGame game(TOLVERA_FAKE_GAME, {});
        gone = game.pid();
    }
    auto r = runProgram({"--probe-game-maps", std::to_string(gone)});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, "");
    // The largest number is still a number; no such process exists.
    EXPECT_EQ(runProgram({"--probe-game-maps", "4294967295"}).exitStatus, 3);
}

TEST(MapProbeMode, ListsTheMapsAGameHoldsOpenOnceEachInTableOrder) {
    TempDir dir;
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    for (const char* name : {"Tolvera.w3x", "TOLVERA.w3x", "second.W3M", "notes.txt", "save.w3x.tmp"})
        test::writeFile(p(name), "x");
    // Has a map's name but is a folder, so the name alone must not get it listed.
    std::filesystem::create_directory(p("folder.w3x"));
    // A map named in a different letter case is listed once, as it was first seen.
    FakeGame game(TOLVERA_FAKE_GAME, {p("notes.txt"), p("Tolvera.w3x"), p("save.w3x.tmp"), p("folder.w3x"),
                                      p("TOLVERA.w3x"), p("second.W3M"), p("Tolvera.w3x")});
    auto r = runProgram({"--probe-game-maps", std::to_string(game.pid())});
    EXPECT_EQ(r.exitStatus, 0);
    // Seven open entries give two paths: notes.txt and save.w3x.tmp fall to the extension,
    // folder.w3x to its type, and TOLVERA.w3x and the second Tolvera.w3x to the first spelling.
    EXPECT_EQ(r.out, "[\"" + p("Tolvera.w3x") + "\",\"" + p("second.W3M") + "\"]\n");
}

TEST(MapProbeMode, GameWithoutMapAnswersAnEmptyList) {
    TempDir dir;
    test::writeFile(dir.path() / "deleted.w3x", "x");
    FakeGame game(TOLVERA_FAKE_GAME, {(dir.path() / "deleted.w3x").string()});
    // An unlinked map still open is no map: its name leads nowhere.
    std::filesystem::remove(dir.path() / "deleted.w3x");
    auto r = runProgram({"--probe-game-maps", std::to_string(game.pid())});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "[]\n");
}

TEST(MapProbeMode, AnswerThatCannotBeWrittenEndsWithStatus4) {
    FakeGame game(TOLVERA_FAKE_GAME, {});
    // Standard output closed: the answer has nowhere to go.
    std::string cmd = std::string("'") + TOLVERA_PROGRAM + "' --probe-game-maps " + std::to_string(game.pid()) + " >&-";
    // system() returns a wait status, not an exit code, so a normal exit is established before the
    // code is taken out of it.
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 4);
}

// Selects the built program as the probe. The setting outlives a test, so TearDown clears it and a
// program chosen inside one test does not reach the next.
class ProbeGameMaps : public ::testing::Test {
protected:
    void SetUp() override { setProbeProgramForTesting(TOLVERA_PROGRAM); }
    void TearDown() override { setProbeProgramForTesting(""); }
};

TEST_F(ProbeGameMaps, ReturnsWhatTheProbeCopyPrinted) {
    TempDir dir;
    auto map = (dir.path() / "Tolvera RPG.w3x").string();
    test::writeFile(map, "map");
    FakeGame game(TOLVERA_FAKE_GAME, {map});
    auto r = probeGameMaps(Context::background(), static_cast<std::uint32_t>(game.pid()));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, std::vector<std::string>{map});
}

TEST_F(ProbeGameMaps, FailsForAProcessThatIsGone) {
    EXPECT_FALSE(probeGameMaps(Context::background(), 4294967295u));
}

TEST_F(ProbeGameMaps, StopsAProbeThatDoesNotAnswerWhenTheCallerCancels) {
    // The fake game started as a probe never answers.
    setProbeProgramForTesting(TOLVERA_FAKE_GAME);
    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        Context::background()->waitFor(std::chrono::milliseconds(200));
        ctx->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = probeGameMaps(ctx, 1);
    // Joined before the assertions, because a failing ASSERT leaves the function and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kChildStopped);
    // A cancel and the probe's own limit give the same error text; only the shorter time shows
    // that the cancel ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kProbeLimit);
}

TEST_F(ProbeGameMaps, StopsAProbeThatDoesNotAnswerWithinItsLimit) {
    setProbeProgramForTesting(TOLVERA_FAKE_GAME);
    auto start = std::chrono::steady_clock::now();
    auto r = probeGameMaps(Context::background(), 1);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kChildStopped);
    // The background context has no deadline, so the limit must come from probeGameMaps itself.
    // The three extra seconds allow for starting and ending the child.
    EXPECT_GE(took, kProbeLimit);
    EXPECT_LT(took, kProbeLimit + std::chrono::seconds(3));
}

}  // namespace
}  // namespace tolvera
