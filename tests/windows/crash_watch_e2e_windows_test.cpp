// The companion's watcher end to end under Wine: the real TolveraReforgedCompanion.exe (without a
// web view runtime, so its window tells that and the companion goes on) against the dev service,
// its file bridge asked as the map asks it. An access violation planted through the test build's
// switch, and a kill, are followed by a new companion that answers; ends on purpose are not; the
// third unexpected end within the window is the last, and the next start tells.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/crash_watch.hpp"
#include "bridge/bridge.hpp"
#include "documents_redirect.hpp"
#include "win32_shell.hpp"
#include "windows_process_support.hpp"
#include "windows_service_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr DWORD kAccessViolation = 0xC0000005;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


void endProcess(DWORD pid, UINT code) {
    win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (process && TerminateProcess(process.get(), code)) WaitForSingleObject(process.get(), 10000);
}

// A request file as the game's Preload output writes it, put in place at once.
void placeRequest(const fs::path& folder, const std::string& line) {
    std::string bytes = "function PreloadFiles takes nothing returns nothing\n\n\tcall PreloadStart()\n\tcall Preload( \"\n" +
                        line + "\n\" )\n\tcall PreloadEnd( 0.0 )\n\nendfunction\n\n";
    auto temp = folder / "game-writing.txt";
    std::ofstream(temp, std::ios::binary) << bytes;
    ASSERT_TRUE(MoveFileExW(temp.c_str(), (folder / "request.pld").c_str(), MOVEFILE_REPLACE_EXISTING));
}

class CrashWatchEndToEnd : public ::testing::Test {
protected:
    std::optional<std::string> origin = wintest::devServiceOrigin();
    wintest::TempFolder install, work;
    fs::path exe = install.path() / "TolveraReforgedCompanion.exe";
    fs::path log = work.path() / "program.log";
    fs::path documents = work.path() / "Documents";
    std::optional<wintest::DocumentsRedirect> redirect;
    fs::path fileBridge;
    fs::path crashes;
    std::unique_ptr<wintest::Process> program;

    void SetUp() override {
        if (!origin) GTEST_SKIP() << wintest::kNoDevService;
        fs::create_directories(documents / "Warcraft III");
        redirect.emplace(documents);
        ASSERT_TRUE(redirect->ok());
        auto folders = bridgeDirectories();
        ASSERT_TRUE(folders) << folders.error().text;
        fileBridge = folders->front();
        auto folder = crashFolder();
        ASSERT_TRUE(folder) << folder.error().text;
        crashes = *folder;
        clearCrashes();
        // A copy of its own, so that its processes are told apart by their image.
        ASSERT_TRUE(fs::copy_file(wintest::binaryFolder() / "TolveraReforgedCompanion.exe", exe));
    }
    void TearDown() override {
        // Watchers first: a companion killed before its watcher would be started again.
        wintest::waitUntil(
            [&] {
                for (DWORD pid : wintest::processesOf(exe)) {
                    wintest::endWatchersOf(pid);
                    endProcess(pid, 99);
                }
                return wintest::processesOf(exe).empty();
            },
            60s);
        clearCrashes();
    }
    void clearCrashes() {
        std::error_code ec;
        fs::remove_all(crashes, ec);
        fs::create_directories(crashes, ec);
    }

    void start(const std::vector<std::wstring>& args = {}, const std::wstring& crash = L"",
               std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        env.emplace_back(L"TOLVERA_TEST_SERVICE_ORIGIN", wintest::pathFromUtf8(*origin).wstring());
        if (!crash.empty()) env.emplace_back(L"TOLVERA_TEST_CRASH", crash);
        program = wintest::Process::start(exe, args, {.env = env, .log = log});
        ASSERT_TRUE(program);
    }

    // The companion that runs now (the one with the program's window), other than `not`.
    DWORD companion(DWORD not_ = 0) {
        DWORD found = 0;
        EXPECT_TRUE(wintest::waitUntil(
            [&] {
                for (DWORD pid : wintest::processesOf(exe)) {
                    if (pid != not_ && wintest::windowOf(pid, win32shell::kMainWindowClass)) found = pid;
                }
                return found != 0;
            },
            60s))
            << readAll(log);
        return found;
    }
    bool windowShown(DWORD pid) { return IsWindowVisible(wintest::windowOf(pid, win32shell::kMainWindowClass)) != FALSE; }

    // Leaves a file of the bridge's own in its folder; the next companion's file bridge removes it as
    // it starts, before its first claim.
    void plantLeftover() {
        fs::create_directories(fileBridge);
        std::ofstream(fileBridge / "123456789-0.pld", std::ios::binary) << "an answer of an earlier run";
    }
    // Waits until that companion's file bridge runs.
    void waitForBridge() {
        ASSERT_TRUE(wintest::waitUntil([&] { return !fs::exists(fileBridge / "123456789-0.pld"); }, 60s))
            << readAll(log);
    }

    // A PING's answer, the status line of its first copy, once all copies are there.
    std::string ping(const std::string& id) {
        placeRequest(fileBridge, "//TAO3|" + id + "|PING");
        if (!wintest::waitUntil([&] { return fs::exists(fileBridge / (id + "-39.pld")); }, 60s)) {
            ADD_FAILURE() << "no answer to " << id << folderText(fileBridge) << folderText(crashes) << "\n"
                          << wintest::processesOf(exe).size() << " processes of the program";
            return "";
        }
        static const std::regex status(R"re(call BlzSetAbilityTooltip\(1097098598,"([^"]*)",0\))re");
        std::smatch m;
        std::string script = readAll(fileBridge / (id + "-0.pld"));
        return std::regex_search(script, m, status) ? m[1].str() : script;
    }
    bool answered(const std::string& answer, const std::string& id) {
        return answer.starts_with("OK|" + id + "|PING") || answer.starts_with("ERROR|" + id + "|");
    }

    std::vector<CrashRecord> records() { return readCrashRecords(crashes); }
    std::string folderText(const fs::path& folder) {
        std::string text = "\n" + wintest::utf8(folder) + ":";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) text += " " + wintest::utf8(e.path().filename());
        return text;
    }
};

// A planted access violation on a bridge thread (the window shown) and on the UI thread (the window
// in the tray): a new companion answers the map, as the player left it, and the record names the
// code, the module and the dump; the report for support lists it.
TEST_F(CrashWatchEndToEnd, AnAccessViolationIsFollowedByANewCompanionThatAnswersAndARecordForSupport) {
    struct Case {
        const wchar_t* where;
        bool hideFirst;
    };
    for (const Case& c : {Case{L"bridge", false}, Case{L"ui", true}}) {
        SCOPED_TRACE(wintest::utf8(c.where));
        clearCrashes();
        plantLeftover();
        ASSERT_NO_FATAL_FAILURE(start({}, c.where));
        DWORD first = companion();
        ASSERT_NE(first, 0u);
        if (c.hideFirst) {
            // Closed to the tray, as the player does.
            PostMessageW(wintest::windowOf(first, win32shell::kMainWindowClass), WM_CLOSE, 0, 0);
            ASSERT_TRUE(wintest::waitUntil([&] { return !windowShown(first); }, 30s));
        }
        ASSERT_NO_FATAL_FAILURE(waitForBridge());
        // The dying companion cleans up nothing: the next one's start takes this away.
        plantLeftover();
        placeRequest(fileBridge, "//TAO3|100000001|PING");
        ASSERT_EQ(program->wait(60s), std::optional<DWORD>(kAccessViolation)) << readAll(log) << folderText(fileBridge)
                                                                               << folderText(crashes);
        auto ended = Clock::now();

        DWORD second = companion(first);
        ASSERT_NE(second, 0u);
        // Back as the player left it: the window shown, or in the tray (shown, if at all, before
        // the bridges start).
        if (!c.hideFirst) EXPECT_TRUE(wintest::waitUntil([&] { return windowShown(second); }, 30s));
        ASSERT_NO_FATAL_FAILURE(waitForBridge());
        EXPECT_EQ(windowShown(second), !c.hideFirst);
        std::string answer = ping("100000002");
        auto firstAnswer = Clock::now();
        EXPECT_TRUE(answered(answer, "100000002")) << answer;
        std::printf("[ measure ] the end to the new companion's first answer (%s): %lld ms\n", wintest::utf8(c.where).c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(firstAnswer - ended).count()));

        auto kept = records();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].cause, "0xC0000005");
        EXPECT_EQ(kept[0].module, "TolveraReforgedCompanion.exe");
        EXPECT_TRUE(kept[0].offset.starts_with("0x")) << kept[0].offset;
        EXPECT_FALSE(kept[0].gaveUp);
        ASSERT_FALSE(kept[0].dump.empty());
        EXPECT_EQ(readAll(crashes / kept[0].dump).substr(0, 4), "MDMP");

        // The report for support lists it (and opens in Notepad, which the test closes again).
        fs::path report = crashes.parent_path() / "diagnose-report.txt";
        std::error_code ec;
        fs::remove(report, ec);
        auto diagnose = wintest::Process::start(exe, {L"--diagnose"}, {.log = work.path() / "diagnose.log"});
        ASSERT_TRUE(diagnose);
        DWORD diagnosePid = diagnose->pid();
        ASSERT_EQ(diagnose->wait(60s), std::optional<DWORD>(0));
        wintest::waitUntil([&] { return fs::exists(report); }, 10s);
        std::string text = readAll(report);
        EXPECT_NE(text.find("crash 1: " + kept[0].time + ", version "), std::string::npos) << text;
        EXPECT_NE(text.find(", 0xC0000005 at 0x"), std::string::npos) << text;
        EXPECT_NE(text.find(", TolveraReforgedCompanion.exe+" + kept[0].offset + ", dump " + kept[0].dump), std::string::npos)
            << text;
        for (int round = 0; round < 2; ++round) {
            win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
            PROCESSENTRY32W entry{sizeof entry};
            for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
                if (entry.th32ParentProcessID == diagnosePid && _wcsicmp(entry.szExeFile, L"notepad.exe") == 0)
                    endProcess(entry.th32ProcessID, 0);
        }

        // Quit from the tray: an end on purpose, and the last.
        PostMessageW(wintest::windowOf(second, L"tolvera.instance:", true), WM_COMMAND,
                     win32shell::trayCommand(TrayItem::Quit), 0);
        ASSERT_TRUE(wintest::waitUntil([&] { return wintest::processesOf(exe).empty(); }, 60s));
    }
}

// Ends on purpose: a quit from the tray and a quit launch (as the set-up's) end the companion and
// its watcher together, with no record and no new start. The watcher, which waits as long as the
// companion runs, loaded nothing of the companion's or its window's.
TEST_F(CrashWatchEndToEnd, AQuitFromTheTrayOrAQuitLaunchIsNotBroughtBack) {
    for (const bool fromTheTray : {true, false}) {
        SCOPED_TRACE(fromTheTray ? "tray" : "--quit");
        const fs::path listed = work.path() / (fromTheTray ? "tray-modules.txt" : "quit-modules.txt");
        ASSERT_NO_FATAL_FAILURE(start({}, L"", {{L"TOLVERA_TEST_LOADED_MODULES", listed.wstring()}}));
        DWORD first = companion();
        ASSERT_NE(first, 0u);
        // Its watcher runs beside it.
        ASSERT_TRUE(wintest::waitUntil([&] { return wintest::processesOf(exe).size() == 2; }, 30s));
        if (fromTheTray) {
            PostMessageW(wintest::windowOf(first, L"tolvera.instance:", true), WM_COMMAND,
                         win32shell::trayCommand(TrayItem::Quit), 0);
        } else {
            auto quit = wintest::Process::start(exe, {L"--quit"}, {.log = work.path() / "quit.log"});
            ASSERT_TRUE(quit);
            EXPECT_EQ(quit->wait(60s), std::optional<DWORD>(0));
        }
        EXPECT_EQ(program->wait(60s), std::optional<DWORD>(0)) << readAll(log);
        // The companion ends after its watcher has: nothing of the program is left to start one.
        EXPECT_EQ(wintest::processesOf(exe), std::vector<DWORD>{});
        EXPECT_EQ(records().size(), 0u);
        auto modules = wintest::reportedModules(listed);
        ASSERT_TRUE(modules.contains("tolverareforgedcompanion.exe") && modules.contains("kernel32.dll"))
            << testing::PrintToString(modules);
        for (const char* library : wintest::kCompanionOnlyLibraries)
            EXPECT_FALSE(modules.contains(library)) << library << " in " << testing::PrintToString(modules);
    }
}

// Unexpected ends (a kill, which leaves no report: its exit code is the cause) are brought back
// twice; the third within the window is the last, and the next start tells the player.
TEST_F(CrashWatchEndToEnd, TheThirdUnexpectedEndWithinTheWindowIsTheLastAndTheNextStartTells) {
    ASSERT_NO_FATAL_FAILURE(start());
    DWORD running = companion();
    for (int end = 1; end <= kRestartBudget; ++end) {
        SCOPED_TRACE(end);
        ASSERT_NE(running, 0u);
        endProcess(running, 99);
        if (end < kRestartBudget) {
            running = companion(running);
            ASSERT_EQ(records().size(), std::size_t(end));
        }
    }
    // The watcher gave up: it ended without a new start, and left its mark for the next one.
    ASSERT_TRUE(wintest::waitUntil([&] { return wintest::processesOf(exe).empty(); }, 60s));
    auto kept = records();
    ASSERT_EQ(kept.size(), std::size_t(kRestartBudget));
    EXPECT_EQ(kept[0].cause, "exit 99");
    EXPECT_TRUE(kept[0].gaveUp);
    EXPECT_FALSE(kept[1].gaveUp);
    EXPECT_TRUE(fs::exists(crashes / kGaveUpMarkName));

    // The next start tells, once (read through the program without a window, as the page reads it).
    auto headless = wintest::Process::start(wintest::binaryFolder() / "tolvera-headless.exe",
                                            {L"--service-origin", wintest::pathFromUtf8(*origin).wstring()},
                                            {.log = work.path() / "headless.log", .lines = true});
    ASSERT_TRUE(headless);
    json state;
    EXPECT_TRUE(wintest::waitUntil(
        [&] {
            if (!headless->send("Snapshot")) return false;
            for (auto line = headless->nextLine(30s); line; line = headless->nextLine(30s)) {
                if (line->starts_with("ok ")) {
                    state = json::parse(line->substr(3), nullptr, false);
                    break;
                }
            }
            return state.is_object() && state.value("message", "") == kStoppedRepeatedlyText;
        },
        60s))
        << state.dump();
    EXPECT_FALSE(fs::exists(crashes / kGaveUpMarkName));
    ASSERT_TRUE(headless->send("quit"));
    EXPECT_EQ(headless->wait(60s), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace tolvera
