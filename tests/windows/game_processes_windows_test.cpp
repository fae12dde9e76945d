#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "detect/game_processes.hpp"
#include "detect/game_processes_windows.hpp"
#include "detect/map_probe.hpp"
#include "windows_test_support.hpp"

namespace tolvera {

void PrintTo(const GameProcess& g, std::ostream* os) { *os << "{" << g.PID << ", " << g.Path << ", " << g.MapPath << "}"; }

namespace {

TEST(PowerShellCall, PathArgumentsAndScriptAreExact) {
    EXPECT_EQ(win::powerShellPath("C:\\Windows"), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    const std::string script =
        "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new(); $p=@(Get-CimInstance Win32_Process -Filter "
        "\"Name='Warcraft III.exe' OR Name='WarcraftIII.exe' OR Name='war3.exe'\" -ErrorAction Stop | "
        "Select-Object ProcessId,ExecutablePath,CommandLine); ConvertTo-Json -InputObject $p -Compress";
    EXPECT_EQ(script.size(), 288u);
    EXPECT_EQ(win::powerShellArguments(), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", script}));
}

TEST(PowerShellAnswer, DecodesLenientlyAndRefusesWhatIsNoList) {
    struct Case {
        std::string output;
        std::vector<win::ListedProcess> expected;
        bool ok;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<Case> cases = {
        {"[]", {}, true},
        {"[]\r\n", {}, true},
        {bom + "[]", {}, true},
        {"null", {}, true},
        {R"([{"ProcessId":4120,"ExecutablePath":"C:\\Games\\Warcraft III\\_retail_\\x86_64\\Warcraft III.exe","CommandLine":"\"Warcraft III.exe\" -launch"}])",
         {{4120, "C:\\Games\\Warcraft III\\_retail_\\x86_64\\Warcraft III.exe", "\"Warcraft III.exe\" -launch"}}, true},
        {bom + R"([{"ProcessId":7,"ExecutablePath":null,"CommandLine":null},{"ProcessId":9,"Extra":[1]},{}])",
         {{7, "", ""}, {9, "", ""}, {0, "", ""}}, true},
        {R"([{"ProcessId":12,"ExecutablePath":"D:\\톨베라\\war3.exe"}])", {{12, "D:\\톨베라\\war3.exe", ""}}, true},
        {"", {}, false},
        {bom, {}, false},
        {R"({"ProcessId":7})", {}, false},
        {R"([{"ProcessId":"7"}])", {}, false},
        {R"([{"ProcessId":7.5}])", {}, false},
        {R"([{"ExecutablePath":3}])", {}, false},
        {"[1]", {}, false},
        {"WARNING: something\r\n[]", {}, false},
    };
    for (const auto& c : cases) {
        auto got = win::decodeProcessList(c.output);
        ASSERT_EQ(got.has_value(), c.ok) << c.output;
        if (!c.ok) {
            EXPECT_FALSE(got.error().text.empty()) << c.output;
            continue;
        }
        ASSERT_EQ(got->size(), c.expected.size()) << c.output;
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].ProcessId, c.expected[i].ProcessId) << c.output;
            EXPECT_EQ((*got)[i].ExecutablePath, c.expected[i].ExecutablePath) << c.output;
            EXPECT_EQ((*got)[i].CommandLine, c.expected[i].CommandLine) << c.output;
        }
    }
}

// Points SystemRoot at a folder for the length of a test.
class SystemRootOverride {
public:
    explicit SystemRootOverride(const std::filesystem::path& root) {
        wchar_t buf[32768];
        DWORD n = GetEnvironmentVariableW(L"SystemRoot", buf, 32768);
        had_ = n > 0 && n < 32768;
        if (had_) old_.assign(buf, n);
        SetEnvironmentVariableW(L"SystemRoot", root.wstring().c_str());
    }
    ~SystemRootOverride() { SetEnvironmentVariableW(L"SystemRoot", had_ ? old_.c_str() : nullptr); }

private:
    bool had_ = false;
    std::wstring old_;
};

// A folder that looks like a system folder whose PowerShell is the test helper, answering
// answer.txt (and waiting sleep-ms.txt, ending with exit-code.txt).
struct FakeSystem {
    wintest::TempFolder dir;
    std::filesystem::path psFolder = dir.path() / "System32" / "WindowsPowerShell" / "v1.0";
    FakeSystem() {
        std::filesystem::create_directories(psFolder);
        std::filesystem::copy_file(wintest::pathFromUtf8(wintest::helperPath()), psFolder / "powershell.exe");
    }
    void set(const char* name, const std::string& text) const { std::ofstream(psFolder / name, std::ios::binary) << text; }
};

std::string listing(const std::vector<std::pair<std::int64_t, std::string>>& processes) {
    auto a = nlohmann::json::array();
    for (const auto& [pid, path] : processes)
        a.push_back({{"ProcessId", pid}, {"ExecutablePath", path}, {"CommandLine", "\"" + path + "\""}});
    return a.dump();
}

TEST(GameProcesses, FailsWithTheListingTextWhenPowerShellIsMissingFailingOrSlow) {
    auto ctx = Context::background();
    {
        wintest::TempFolder empty;
        SystemRootOverride root(empty.path());
        auto r = gameProcesses(ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "리포지드 프로세스를 조회하지 못했습니다");
    }
    FakeSystem fake;
    SystemRootOverride root(fake.dir.path());
    fake.set("answer.txt", "[]");
    fake.set("exit-code.txt", "1");
    EXPECT_EQ(gameProcesses(ctx).error().text, "리포지드 프로세스를 조회하지 못했습니다");

    fake.set("exit-code.txt", "0");
    fake.set("sleep-ms.txt", "60000");
    auto shortCtx = Context::withTimeout(ctx, std::chrono::milliseconds(1500));
    EXPECT_EQ(gameProcesses(shortCtx).error().text, "리포지드 프로세스를 조회하지 못했습니다");
}

TEST(GameProcesses, ListsInOrderWithTheOneMapEachHoldsOpen) {
    wintest::TempFolder maps;
    auto one = maps.write("Tolvera RPG.w3x", "a");
    auto two = maps.write("second.w3m", "b");
    wintest::FileHolder single({one}), pair({one, two}), none({maps.write("x.txt", "c")});
    ASSERT_TRUE(single.ready() && pair.ready() && none.ready());
    // The game with its map comes first, so its probe starts however slowly processes start here.

    FakeSystem fake;
    SystemRootOverride root(fake.dir.path());
    fake.set("answer.txt", "\xEF\xBB\xBF" + listing({{single.pid(), "C:\\B\\Warcraft III.exe"},
                                                     {none.pid(), "C:\\A\\war3.exe"},
                                                     {pair.pid(), "C:\\C\\WarcraftIII.exe"},
                                                     {0xFFFFFFFCu, "C:\\D\\war3.exe"},
                                                     {0, "C:\\E\\war3.exe"}}) +
                               "\r\n");
    auto games = gameProcesses(Context::background());
    ASSERT_TRUE(games) << games.error().text;
    EXPECT_EQ(*games, (std::vector<GameProcess>{{single.pid(), "C:\\B\\Warcraft III.exe", wintest::finalPath(one)},
                                                {none.pid(), "C:\\A\\war3.exe", ""},
                                                {pair.pid(), "C:\\C\\WarcraftIII.exe", ""},
                                                {0xFFFFFFFCu, "C:\\D\\war3.exe", ""},
                                                {0, "C:\\E\\war3.exe", ""}}));

    fake.set("answer.txt", "{}");
    auto notAList = gameProcesses(Context::background());
    ASSERT_FALSE(notAList);
    EXPECT_NE(notAList.error().text, "리포지드 프로세스를 조회하지 못했습니다");
}

// A probe copy for a process number listed in TOLVERA_TEST_SLOW_PROBE_PIDS hangs (see
// test_main.cpp). Two of them in a row always use up the whole call's time, whatever a process
// start costs: the first is stopped by its own limit or the call's, the second by the call's.
TEST(GameProcesses, SlowProbesUseUpTheBudgetAndTheListStillComesBack) {
    wintest::TempFolder maps;
    auto map = maps.write("Tolvera.w3x", "a");
    wintest::FileHolder first({map}), slow1({map}), slow2({map}), last({map});
    ASSERT_TRUE(first.ready() && slow1.ready() && slow2.ready() && last.ready());
    std::wstring slow = L"," + std::to_wstring(slow1.pid()) + L"," + std::to_wstring(slow2.pid()) + L",";
    SetEnvironmentVariableW(L"TOLVERA_TEST_SLOW_PROBE_PIDS", slow.c_str());
    struct Unset {
        ~Unset() { SetEnvironmentVariableW(L"TOLVERA_TEST_SLOW_PROBE_PIDS", nullptr); }
    } unset;

    FakeSystem fake;
    SystemRootOverride root(fake.dir.path());
    fake.set("answer.txt", listing({{first.pid(), "C:\\1\\war3.exe"}, {slow1.pid(), "C:\\2\\war3.exe"},
                                    {slow2.pid(), "C:\\3\\war3.exe"}, {last.pid(), "C:\\4\\war3.exe"}}));
    auto games = gameProcesses(Context::background());
    ASSERT_TRUE(games) << games.error().text;
    ASSERT_EQ(games->size(), 4u);
    // Whether the first game's probe made it depends on how fast processes start here; the
    // listing test checks that part.
    (*games)[0].MapPath.clear();
    EXPECT_EQ(*games, (std::vector<GameProcess>{{first.pid(), "C:\\1\\war3.exe", ""},
                                                {slow1.pid(), "C:\\2\\war3.exe", ""},
                                                {slow2.pid(), "C:\\3\\war3.exe", ""},
                                                {last.pid(), "C:\\4\\war3.exe", ""}}));
}

// Constrained language mode refuses the statement that switches PowerShell's output to UTF-8: the
// listing then comes in the console's OEM code page (CP949 on a Korean Windows). The name runs the
// test in the Korean Wine too.
TEST(GameProcesses, AGameUnderANonAsciiFolderIsFoundWhenPowerShellWritesInTheUsersLanguage) {
    const std::string folder = GetOEMCP() == 949 ? "C:\\게임\\워크래프트 III" : "C:\\Jeux\\Café";
    auto wide = win::toWide(listing({{4120, folder + "\\Warcraft III.exe"}}));
    ASSERT_TRUE(wide);
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(CP_OEMCP, 0, wide->data(), static_cast<int>(wide->size()), nullptr, 0, nullptr, &lossy);
    std::string oem(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_OEMCP, 0, wide->data(), static_cast<int>(wide->size()), oem.data(), n, nullptr, &lossy);
    if (lossy) GTEST_SKIP() << "the OEM code page " << GetOEMCP() << " has no letters for the folder";
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, oem.data(), n, nullptr, 0), 0)
        << "the listing must not also read as UTF-8";

    FakeSystem fake;
    SystemRootOverride root(fake.dir.path());
    fake.set("answer.txt", oem + "\r\n");
    auto games = gameProcesses(Context::background());
    ASSERT_TRUE(games) << games.error().text;
    EXPECT_EQ(*games, (std::vector<GameProcess>{{4120, folder + "\\Warcraft III.exe", ""}}));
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

// A game started as administrator cannot be opened by a companion that was not: the listing still
// comes back with the game marked (the page tells the player), and the log says why no map is
// found, once, not at every poll.
TEST(GameProcesses, AGameWithHigherRightsIsListedAndTheLogSaysWhyItsMapIsNotFoundOnce) {
    wintest::TempFolder maps;
    wintest::FileHolder elevated({maps.write("Tolvera.w3x", "a")});
    ASSERT_TRUE(elevated.ready());
    std::wstring pids = L"," + std::to_wstring(elevated.pid()) + L",";
    SetEnvironmentVariableW(L"TOLVERA_TEST_ELEVATED_PROBE_PIDS", pids.c_str());
    struct Unset {
        ~Unset() { SetEnvironmentVariableW(L"TOLVERA_TEST_ELEVATED_PROBE_PIDS", nullptr); }
    } unset;

    auto probed = probeGameMaps(Context::background(), elevated.pid());
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text, "the game runs with higher rights; its open files cannot be read");

    FakeSystem fake;
    SystemRootOverride root(fake.dir.path());
    fake.set("answer.txt", listing({{elevated.pid(), "C:\\Games\\Warcraft III.exe"}}));
    CapturedStderr log;
    for (int poll = 0; poll < 2; ++poll) {
        auto games = gameProcesses(Context::background());
        ASSERT_TRUE(games) << games.error().text;
        EXPECT_EQ(*games, (std::vector<GameProcess>{{elevated.pid(), "C:\\Games\\Warcraft III.exe", "", true}}));
    }
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("(process " + std::to_string(elevated.pid()) + ") runs with higher rights"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace tolvera
