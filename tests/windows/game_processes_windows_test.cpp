#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "detect/game_processes.hpp"
#include "detect/game_processes_windows.hpp"
#include "detect/map_probe.hpp"
#include "windows_test_support.hpp"

namespace tolvera {

void PrintTo(const GameProcess& g, std::ostream* os) { *os << "{" << g.PID << ", " << g.Path << ", " << g.MapPath << "}"; }

namespace {

// The listed processes that this test started, in the listing's order.
std::vector<GameProcess> ours(const std::vector<GameProcess>& listed, const std::vector<const wintest::FileHolder*>& games) {
    std::vector<GameProcess> out;
    for (const auto& p : listed)
        if (std::any_of(games.begin(), games.end(), [&](const auto* g) { return g->pid() == p.PID; })) out.push_back(p);
    return out;
}

TEST(GameImageName, IsOneOfTheThreeInAnyLetterCaseAndNothingElse) {
    struct Case {
        std::wstring name;
        bool game;
    };
    const std::vector<Case> cases = {
        {L"Warcraft III.exe", true},
        {L"WARCRAFT III.EXE", true},
        {L"warcraft iii.exe", true},
        {L"WarcraftIII.exe", true},
        {L"warcraftiii.EXE", true},
        {L"war3.exe", true},
        {L"War3.Exe", true},
        {L"", false},
        {L"war3", false},
        {L"war3.ex", false},
        {L"war3.exe.bak", false},
        {L" war3.exe", false},
        {L"war3.exe ", false},
        {L"Warcraft  III.exe", false},
        {L"Warcraft III Launcher.exe", false},
        {L"C:\\Games\\war3.exe", false},  // a path is no image name
        {L"w\u0430r3.exe", false},          // a Cyrillic a
        {L"\uFF57\uFF41\uFF52\uFF13.exe", false},  // full-width letters
    };
    for (const auto& c : cases) EXPECT_EQ(win::isGameImageName(c.name), c.game) << win::toUtf8(c.name);
}

TEST(GameProcesses, ListsTheGamesProcessesWithTheirPathsAndTheOneMapEachHoldsOpen) {
    wintest::TempFolder maps, programs;
    auto one = maps.write("Tolvera RPG.w3x", "a");
    auto two = maps.write("second.w3m", "b");
    const auto warcraft = wintest::gameCopy(programs.path(), "A/Warcraft III.exe");
    const auto noMap = wintest::gameCopy(programs.path(), "B/war3.exe");
    const auto twoMaps = wintest::gameCopy(programs.path(), "C/WarcraftIII.exe");
    const auto korean = wintest::gameCopy(programs.path(), "게임 폴더/WAR3.EXE");
    const auto other = wintest::gameCopy(programs.path(), "D/war3launcher.exe");
    wintest::FileHolder a({one}, warcraft), b({}, noMap), c({one, two}, twoMaps), d({two}, korean), e({one}, other);
    ASSERT_TRUE(a.ready() && b.ready() && c.ready() && d.ready() && e.ready());

    auto listed = gameProcesses(Context::background());
    ASSERT_TRUE(listed) << listed.error().text;
    std::vector<GameProcess> expected = {{a.pid(), wintest::utf8(warcraft), wintest::finalPath(one)},
                                         {b.pid(), wintest::utf8(noMap), ""},
                                         {c.pid(), wintest::utf8(twoMaps), ""},
                                         {d.pid(), wintest::utf8(korean), wintest::finalPath(two)}};
    std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.PID < y.PID; });
    EXPECT_EQ(ours(*listed, {&a, &b, &c, &d, &e}), expected);

    // The bare listing, for a caller that asks the probe itself.
    auto bare = listGameProcesses();
    ASSERT_TRUE(bare) << bare.error().text;
    for (auto& g : expected) g.MapPath.clear();
    EXPECT_EQ(ours(*bare, {&a, &b, &c, &d, &e}), expected);
}

TEST(GameProcesses, AnEndedContextFailsWithTheListingText) {
    auto ctx = Context::withCancel(Context::background());
    ctx->cancel();
    auto listed = gameProcesses(ctx);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "리포지드 프로세스를 조회하지 못했습니다");
}

// A probe copy for a process number listed in TOLVERA_TEST_SLOW_PROBE_PIDS hangs (see
// test_main.cpp). Two of them in a row always use up the whole call's time, whatever a process
// start costs: the first is stopped by its own limit or the call's, the second by the call's.
TEST(GameProcesses, SlowProbesUseUpTheBudgetAndTheListStillComesBack) {
    wintest::TempFolder maps, programs;
    auto map = maps.write("Tolvera.w3x", "a");
    const auto game = wintest::gameCopy(programs.path(), "war3.exe");
    wintest::FileHolder first({map}, game), slow1({map}, game), slow2({map}, game), last({map}, game);
    ASSERT_TRUE(first.ready() && slow1.ready() && slow2.ready() && last.ready());
    std::wstring slow = L"," + std::to_wstring(slow1.pid()) + L"," + std::to_wstring(slow2.pid()) + L",";
    SetEnvironmentVariableW(L"TOLVERA_TEST_SLOW_PROBE_PIDS", slow.c_str());
    struct Unset {
        ~Unset() { SetEnvironmentVariableW(L"TOLVERA_TEST_SLOW_PROBE_PIDS", nullptr); }
    } unset;

    auto games = gameProcesses(Context::background());
    ASSERT_TRUE(games) << games.error().text;
    auto found = ours(*games, {&first, &slow1, &slow2, &last});
    ASSERT_EQ(found.size(), 4u);
    for (const auto& g : found) {
        EXPECT_EQ(g.Path, wintest::utf8(game));
        // A probe before the slow ones may or may not make it, however slowly processes start
        // here; the listing test checks that part.
        if (g.PID == slow1.pid() || g.PID == slow2.pid() || g.PID > std::max(slow1.pid(), slow2.pid())) {
            EXPECT_EQ(g.MapPath, "") << g.PID;
        }
    }
}

// Standard error of this process, caught in a file for the length of a test.
class CapturedStderr {
public:
    CapturedStderr() {
        std::fflush(stderr);
        saved_ = _dup(_fileno(stderr));
        int fd = _wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
        _dup2(fd, _fileno(stderr));
        _close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        _dup2(saved_, _fileno(stderr));
        _close(saved_);
        saved_ = -1;
    }
    wintest::TempFolder dir_;
    std::filesystem::path file_ = dir_.path() / "stderr.txt";
    int saved_ = -1;
};

// A game started as administrator cannot be opened for its handles by a companion that was not:
// the listing still comes back with its path and the game marked (the page tells the player), and
// the log says why no map is found, once, not at every poll.
TEST(GameProcesses, AGameWithHigherRightsIsListedAndTheLogSaysWhyItsMapIsNotFoundOnce) {
    wintest::TempFolder maps, programs;
    const auto game = wintest::gameCopy(programs.path(), "Warcraft III.exe");
    wintest::FileHolder elevated({maps.write("Tolvera.w3x", "a")}, game);
    ASSERT_TRUE(elevated.ready());
    std::wstring pids = L"," + std::to_wstring(elevated.pid()) + L",";
    SetEnvironmentVariableW(L"TOLVERA_TEST_ELEVATED_PROBE_PIDS", pids.c_str());
    struct Unset {
        ~Unset() { SetEnvironmentVariableW(L"TOLVERA_TEST_ELEVATED_PROBE_PIDS", nullptr); }
    } unset;

    auto probed = probeGameMaps(Context::background(), elevated.pid());
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text, "the game runs with higher rights; its open files cannot be read");

    CapturedStderr log;
    for (int poll = 0; poll < 2; ++poll) {
        auto games = gameProcesses(Context::background());
        ASSERT_TRUE(games) << games.error().text;
        // Its path stays: the listing asks only for the limited query right, which such a game grants.
        EXPECT_EQ(ours(*games, {&elevated}), (std::vector<GameProcess>{{elevated.pid(), wintest::utf8(game), "", true}}));
    }
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("(process " + std::to_string(elevated.pid()) + ") runs with higher rights"), std::string::npos)
        << text;
}

// Fast user switching on a family PC: a game in another session, or of another user, is not the
// player's; one whose session or user the system does not tell (an administrator's game whose
// token this program may not read) is.
TEST(GameProcesses, AnotherSessionsOrUsersGameIsNotThePlayers) {
    wintest::TempFolder programs;
    const auto program = wintest::gameCopy(programs.path(), "war3.exe");
    wintest::FileHolder otherSession({}, program), otherUser({}, program), userUnknown({}, program),
        sessionUnknown({}, program);
    ASSERT_TRUE(otherSession.ready() && otherUser.ready() && userUnknown.ready() && sessionUnknown.ready());
    const std::vector<const wintest::FileHolder*> all = {&otherSession, &otherUser, &userUnknown, &sessionUnknown};

    // As the system tells it, all four are this user's, in this session.
    auto listed = listGameProcesses();
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(ours(*listed, all).size(), 4u);

    win::setProcessOwnerLookupsForTesting({
        .sessionOf = [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
            if (pid == sessionUnknown.pid()) return std::nullopt;
            if (pid == otherSession.pid()) return 2;
            return 1;
        },
        .sameUser = [&](std::uint32_t pid) -> std::optional<bool> {
            if (pid == otherUser.pid()) return false;
            if (pid == userUnknown.pid()) return std::nullopt;
            return true;
        },
    });
    struct Reset {
        ~Reset() { win::setProcessOwnerLookupsForTesting({}); }
    } reset;
    auto players = gameProcesses(Context::background());
    ASSERT_TRUE(players) << players.error().text;
    std::vector<std::int64_t> pids;
    for (const auto& g : ours(*players, all)) pids.push_back(g.PID);
    std::vector<std::int64_t> expected = {userUnknown.pid(), sessionUnknown.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids, expected);
}

// No game of the player's: an empty list, which is no failure. Here every process but this one is
// made another session's, so that games other tests may still be ending count for nothing.
TEST(GameProcesses, NoGameIsAnEmptyListWithoutError) {
    const DWORD self = GetCurrentProcessId();
    win::setProcessOwnerLookupsForTesting(
        {.sessionOf = [self](std::uint32_t pid) -> std::optional<std::uint32_t> { return pid == self ? 1 : 2; },
         .sameUser = {}});
    struct Reset {
        ~Reset() { win::setProcessOwnerLookupsForTesting({}); }
    } reset;
    auto listed = gameProcesses(Context::background());
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(listed->size(), 0u);
}

}  // namespace
}  // namespace tolvera
