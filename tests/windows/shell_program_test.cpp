// The Windows shell in real processes under Wine: the hand-over of a second launch, quitting, the
// missing web view runtime, and the resources of the program file.

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_libraries_windows.hpp"
#include "single_instance.hpp"
#include "support/eventually.hpp"
#include "windows_process_support.hpp"
#include "windows_test_support.hpp"
#include "webview2_texts.hpp"
#include "win32_shell.hpp"

namespace tolvera::wintest {
namespace {

using namespace std::chrono_literals;

std::string harnessPath() { return utf8(binaryFolder() / "shell_harness.exe"); }

using test::eventually;

std::vector<std::string> logLines(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int count(const std::vector<std::string>& lines, const std::string& line) {
    return int(std::count(lines.begin(), lines.end(), line));
}

// A started process whose standard error goes to a file; killed if still running at the end.
class Process {
public:
    Process(const std::filesystem::path& program, const std::vector<std::wstring>& args,
            const std::filesystem::path& errors) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        errors_.reset(CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
        STARTUPINFOW si{sizeof si};
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdError = errors_.get();
        si.hStdOutput = errors_.get();
        si.hStdInput = nullptr;
        std::wstring line = win::windowsCommandLine(program.wstring(), args);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return;
        process_.reset(pi.hProcess);
        CloseHandle(pi.hThread);
        pid_ = pi.dwProcessId;
    }
    ~Process() {
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            endWatchersOf(pid_);
            TerminateProcess(process_.get(), 99);
            WaitForSingleObject(process_.get(), 10000);
        }
    }
    bool started() const { return bool(process_); }
    DWORD pid() const { return pid_; }
    // The exit code, or -1 when the process is still running after `limit`.
    long exitCode(std::chrono::milliseconds limit = 20s) const {
        if (WaitForSingleObject(process_.get(), DWORD(limit.count())) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return long(code);
    }
    // The process's top-level window of class `cls` (visible or not).
    HWND window(std::wstring_view cls, bool prefix = false) const { return windowOf(pid_, cls, prefix); }

private:
    win::UniqueHandle process_;
    win::UniqueHandle errors_;
    DWORD pid_ = 0;
};

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard error as the program wrote it, without the CR that text mode puts before each LF.
std::string errorText(const std::filesystem::path& file) {
    std::string text = readFile(file);
    std::erase(text, '\r');
    return text;
}

std::wstring uniqueId() {
    static int serial = 0;
    return L"tolvera.test.program." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(serial++);
}

TEST(ShellProgram, SecondLaunchHandsOverAndExitsBeforeAnyWindowThenQuitRunsTheHookOnce) {
    TempFolder temp;
    auto id = uniqueId();
    auto firstLog = temp.path() / "first.log", secondLog = temp.path() / "second.log";
    Process first(harnessPath(), {L"stand-in", firstLog.wstring(), id}, temp.path() / "first.err");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return count(logLines(firstLog), "started") == 1; }));
    HWND window = first.window(win32shell::kMainWindowClass);
    ASSERT_NE(window, nullptr);
    // Closed by the user: hidden, still running.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
    EXPECT_EQ(first.exitCode(0ms), -1);

    Process second(harnessPath(), {L"stand-in", secondLog.wstring(), id}, temp.path() / "second.err");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(logLines(secondLog), std::vector<std::string>{"handed-over"});
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_EQ(count(logLines(firstLog), "second-instance"), 1);

    // The tray menu's quit item.
    HWND host = first.window(L"tolvera.instance:", true);
    ASSERT_NE(host, nullptr);
    PostMessageW(host, WM_COMMAND, win32shell::trayCommand(TrayItem::Quit), 0);
    EXPECT_EQ(first.exitCode(), 0);
    auto lines = logLines(firstLog);
    EXPECT_EQ(count(lines, "shutdown"), 1);
    EXPECT_EQ(lines.back(), "ended");
}

// Started again while the first copy is still quitting: the new copy does not hand its launch to
// the copy that is going, and it does not give up either; it waits and becomes the first.
TEST(ShellProgram, ALaunchWhileTheFirstCopyQuitsBecomesTheFirstCopy) {
    TempFolder temp;
    auto id = uniqueId();
    auto firstLog = temp.path() / "first.log", secondLog = temp.path() / "second.log";
    Process first(harnessPath(), {L"stand-in-slow-quit", firstLog.wstring(), id}, temp.path() / "first.err");
    ASSERT_TRUE(eventually([&] { return count(logLines(firstLog), "started") == 1; }));
    HWND host = first.window(L"tolvera.instance:", true);
    ASSERT_NE(host, nullptr);
    PostMessageW(host, WM_COMMAND, win32shell::trayCommand(TrayItem::Quit), 0);
    ASSERT_TRUE(eventually([&] { return count(logLines(firstLog), "shutdown") == 1; }));

    Process second(harnessPath(), {L"stand-in", secondLog.wstring(), id}, temp.path() / "second.err");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(eventually([&] { return count(logLines(secondLog), "started") == 1; }))
        << "exit " << second.exitCode(0ms) << ": " << errorText(temp.path() / "second.err");
    EXPECT_EQ(count(logLines(secondLog), "handed-over"), 0);
    EXPECT_EQ(second.exitCode(0ms), -1);

    HWND secondHost = second.window(L"tolvera.instance:", true);
    ASSERT_NE(secondHost, nullptr);
    PostMessageW(secondHost, WM_COMMAND, win32shell::trayCommand(TrayItem::Quit), 0);
    EXPECT_EQ(second.exitCode(), 0);
}

TEST(ShellProgram, ATrayLaunchKeepsTheWindowHiddenAndLeavesARunningCopyAsItIs) {
    TempFolder temp;
    auto id = uniqueId();
    auto log = temp.path() / "log";
    Process first(harnessPath(), {L"stand-in", log.wstring(), id, L"--tray"}, temp.path() / "first.err");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return count(logLines(log), "started") == 1; }));
    HWND window = first.window(win32shell::kMainWindowClass);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));

    // Signing in again while it runs: nothing to show.
    Process again(harnessPath(), {L"stand-in", (temp.path() / "again.log").wstring(), id, L"--tray"},
                  temp.path() / "again.err");
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_EQ(count(logLines(log), "second-instance"), 0);
    EXPECT_FALSE(IsWindowVisible(window));

    // The user starts it from the Start menu: the window comes up.
    Process plain(harnessPath(), {L"stand-in", (temp.path() / "plain.log").wstring(), id}, temp.path() / "plain.err");
    EXPECT_EQ(plain.exitCode(), 0);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
}

TEST(ShellProgram, AQuitLaunchEndsTheRunningCopyAndReturnsOnlyOnceItHasEnded) {
    TempFolder temp;
    auto id = uniqueId();
    auto log = temp.path() / "log";
    Process first(harnessPath(), {L"stand-in", log.wstring(), id}, temp.path() / "first.err");
    ASSERT_TRUE(eventually([&] { return count(logLines(log), "started") == 1; }));

    Process quit(harnessPath(), {L"stand-in", (temp.path() / "quit.log").wstring(), id, L"--quit"},
                 temp.path() / "quit.err");
    EXPECT_EQ(quit.exitCode(), 0) << readFile(temp.path() / "quit.err");
    // Already over when the quit launch returned: the uninstaller deletes the file next.
    EXPECT_EQ(first.exitCode(0ms), 0);
    auto lines = logLines(log);
    EXPECT_EQ(count(lines, "shutdown"), 1);
    EXPECT_EQ(count(lines, "second-instance"), 0);
    EXPECT_EQ(lines.back(), "ended");

    // Nothing running: the quit launch ends at once and starts nothing.
    auto alone = temp.path() / "alone.log";
    Process nothing(harnessPath(), {L"stand-in", alone.wstring(), id, L"--quit"}, temp.path() / "alone.err");
    EXPECT_EQ(nothing.exitCode(), 0);
    EXPECT_EQ(logLines(alone), std::vector<std::string>{"handed-over"});
}

// The set-up and the uninstaller wait for a quit launch, silently under /S, and say themselves what
// its status means: a quit launch that fails tells through its status alone, never a box that
// would wait for a click nobody gives.
TEST(ShellProgram, AQuitLaunchThatFailsEndsWithAStatusAndNoBox) {
    struct Case {
        const char* name;
        // Makes the copy to quit, or the lock that stands in for it, with the identifier `id`.
        std::function<void(const std::wstring& id, const std::filesystem::path& folder)> arrange;
        std::string reason;  // on the error stream
    };
    std::vector<std::unique_ptr<Process>> running;
    std::vector<win::UniqueHandle> held;
    const std::vector<Case> cases = {
        {"the running copy takes the hand-over but never ends",
         [&](const std::wstring& id, const std::filesystem::path& folder) {
             auto log = folder / "running.log";
             running.push_back(std::make_unique<Process>(
                 harnessPath(), std::vector<std::wstring>{L"stand-in-stuck-quit", log.wstring(), id}, folder / "running.err"));
             ASSERT_TRUE(eventually([&] { return count(logLines(log), "started") == 1; }));
         },
         "the running copy did not end"},
        {"the lock is an object of another kind",
         [&](const std::wstring& id, const std::filesystem::path&) {
             auto name = L"Local\\" + win32shell::SingleInstance::objectName(win::toUtf8(id)) + L".lock";
             held.emplace_back(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
             ASSERT_TRUE(held.back());
         },
         win::errorText(ERROR_INVALID_HANDLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto id = uniqueId();
        c.arrange(id, temp.path());
        if (HasFatalFailure()) return;
        Process quit(harnessPath(), {L"stand-in-stuck-quit", (temp.path() / "quit.log").wstring(), id, L"--quit"},
                     temp.path() / "quit.err");
        ASSERT_TRUE(quit.started());
        // Ended, or stuck on a box: whichever comes first.
        ASSERT_TRUE(eventually([&] { return quit.exitCode(0ms) != -1 || quit.window(L"#32770"); }, 60s));
        EXPECT_EQ(quit.window(L"#32770"), nullptr) << "a box: " << win::toUtf8(messageBoxText(quit.window(L"#32770")));
        long status = quit.exitCode(0ms);
        EXPECT_NE(status, -1);
        EXPECT_NE(status, 0);
        EXPECT_NE(errorText(temp.path() / "quit.err").find(c.reason), std::string::npos) << errorText(temp.path() / "quit.err");
    }
}

TEST(ShellProgram, SessionEndRunsTheShutdownHookOnceAndTheProcessEnds) {
    TempFolder temp;
    auto log = temp.path() / "log";
    Process program(harnessPath(), {L"stand-in", log.wstring(), uniqueId()}, temp.path() / "err");
    ASSERT_TRUE(eventually([&] { return count(logLines(log), "started") == 1; }));
    HWND host = program.window(L"tolvera.instance:", true);
    ASSERT_NE(host, nullptr);
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
    EXPECT_EQ(answer, TRUE);
    SendMessageTimeoutW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000, &answer);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(count(logLines(log), "shutdown"), 1);
}

// Reads the message box that `process` shows (its longest static text), then presses its button.
std::wstring takeMessageBox(const Process& process) {
    HWND box = nullptr;
    std::wstring text;
    // The box's controls get their texts while it starts: wait for them too.
    eventually([&] {
        if (!(box = process.window(L"#32770"))) return false;
        text = messageBoxText(box);
        return !text.empty();
    }, 30s);
    if (box) PostMessageW(box, WM_COMMAND, IDOK, 0);
    return text;
}

// A failure that ends the start is told where the player looks, in Korean and with its reason;
// the line on the error stream stays.
TEST(ShellProgram, EveryFatalEndAtStartIsToldInAKoreanMessageBoxNamingItsReason) {
    struct Case {
        const char* name;
        const wchar_t* mode;
        // Prepares the start with the identifier `id` and returns what holds it so; may be empty.
        std::function<win::UniqueHandle(const std::wstring& id)> arrange;
        std::string told;    // the whole box
        std::string reason;  // what it must name, also on the error stream
    };
    auto lockName = [](const std::wstring& id) {
        return L"Local\\" + win32shell::SingleInstance::objectName(win::toUtf8(id)) + L".lock";
    };
    const std::string wrongKind = win::errorText(ERROR_INVALID_HANDLE);
    const std::vector<Case> cases = {
        {"the lock's name is taken by an object of another kind", L"stand-in",
         [&](const std::wstring& id) { return win::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, lockName(id).c_str())); },
         win32shell::instanceLockFailedText(wrongKind), wrongKind},
        {"the lock belongs to a copy this one may not open", L"stand-in",
         [&](const std::wstring& id) {
             PSECURITY_DESCRIPTOR sd = nullptr;
             ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)", SDDL_REVISION_1, &sd, nullptr);
             SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
             win::UniqueHandle held(CreateMutexW(&sa, FALSE, lockName(id).c_str()));
             LocalFree(sd);
             return held;
         },
         win32shell::kOtherRightsCopyText, "관리자 권한"},
        {"the updater cannot be initialised", L"no-updater", nullptr,
         win32shell::startFailedText("updater needs exactly one release provider"),
         "updater needs exactly one release provider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        auto id = uniqueId();
        win::UniqueHandle holder;
        if (c.arrange) {
            holder = c.arrange(id);
            ASSERT_TRUE(holder);
        }
        Process program(harnessPath(), {c.mode, (temp.path() / "log").wstring(), id}, temp.path() / "err");
        ASSERT_TRUE(program.started());
        auto box = win::toUtf8(takeMessageBox(program));
        EXPECT_EQ(box, c.told);
        EXPECT_NE(box.find(c.reason), std::string::npos) << box;
        EXPECT_TRUE(std::any_of(box.begin(), box.end(), [](char ch) { return (unsigned char)ch >= 0x80; })) << box;
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_NE(errorText(temp.path() / "err").find(c.reason), std::string::npos) << errorText(temp.path() / "err");
    }
}

// A system library is loaded where a call first needs it; one that cannot be loaded then ends the
// program told, with the library's name and the system's reason, never in a crash.
TEST(ShellProgram, ASystemLibraryThatCannotBeLoadedIsToldAndEndsWithStatusOne) {
    const std::string reason = win::errorText(ERROR_MOD_NOT_FOUND);
    // The window's library (whose box then comes from a load of its own) and COM's, which the
    // shell's start calls first.
    for (const char* library : {"user32.dll", "ole32.dll"}) {
        SCOPED_TRACE(library);
        TempFolder temp;
        auto log = temp.path() / "log";
        Process program(harnessPath(), {L"unloadable:" + *win::toWide(library), log.wstring(), uniqueId()},
                        temp.path() / "err");
        ASSERT_TRUE(program.started());
        const std::string told = platform::systemLibraryFailedText(library, reason);
        EXPECT_EQ(win::toUtf8(takeMessageBox(program)), told);
        EXPECT_EQ(program.exitCode(), 1);
        EXPECT_NE(errorText(temp.path() / "err").find(told), std::string::npos) << errorText(temp.path() / "err");
        EXPECT_TRUE(logLines(log).empty()) << "the start went on without the library";
    }
}

// What the window says in place of its page (empty while its notice is hidden).
std::string noticeOf(HWND window) {
    HWND control = GetDlgItem(window, win32shell::kNoticeControlId);
    if (!control || !IsWindowVisible(control)) return {};
    wchar_t text[4096] = {};
    GetWindowTextW(control, text, 4096);
    return win::toUtf8(text);
}

// No runtime is no reason to end: the window says what to install, and the program goes on.
TEST(ShellProgram, AMissingWebViewRuntimeIsToldInTheWindowAndTheProgramGoesOn) {
    // Wine has no WebView2 runtime: the real loader, put on disk from the program, finds none.
    TempFolder temp;
    auto log = temp.path() / "log";
    Process program(harnessPath(), {L"webview2", log.wstring(), uniqueId()}, temp.path() / "err");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return noticeOf(program.window(win32shell::kMainWindowClass)) == win32shell::kRuntimeMissingText; }, 30s))
        << errorText(temp.path() / "err");
    EXPECT_TRUE(eventually([&] {
        return IsWindowVisible(GetDlgItem(program.window(win32shell::kMainWindowClass), win32shell::kRetryControlId)) != FALSE;
    }));
    // The start goes on past the window: the tray, the loop and the companion.
    EXPECT_TRUE(eventually([&] { return count(logLines(log), "started") == 1; }, 30s));
    EXPECT_EQ(program.window(L"#32770"), nullptr);
    EXPECT_EQ(program.exitCode(0ms), -1);
    PostMessageW(program.window(L"tolvera.instance:", true), WM_COMMAND, win32shell::trayCommand(TrayItem::Quit), 0);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(ShellProgram, TheProgramAloneTellsOfTheMissingRuntimeAndHandsOverASecondLaunchMeanwhile) {
    // The program is one file: alone in an empty folder, it gets as far as the runtime check.
    TempFolder temp;
    auto alone = temp.path() / "alone" / "TolveraReforgedCompanion.exe";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(programPath(), alone);
    Process first(alone, {}, temp.path() / "first.err");
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return noticeOf(first.window(win32shell::kMainWindowClass)) == win32shell::kRuntimeMissingText; }, 30s));
    // The first copy holds the single-instance lock while it tells it.
    Process second(alone, {}, temp.path() / "second.err");
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first.exitCode(0ms), -1);
    EXPECT_EQ(first.window(L"#32770"), nullptr);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(alone.parent_path()), {}), 1)
        << "the program put nothing beside itself";
}

TEST(ShellProgram, ProgramFileIsAGuiProgramWithIconVersionAndManifest) {
    auto path = binaryFolder() / "TolveraReforgedCompanion.exe";
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 0x100u);
    auto peOffset = *reinterpret_cast<const LONG*>(bytes.data() + 0x3c);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes.data() + peOffset);
    EXPECT_EQ(headers->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    // The icon group: seven images, 16 to 256 pixels, 32 bits.
    HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const auto* dir = static_cast<const unsigned char*>(LockResource(LoadResource(image, group)));
    ASSERT_NE(dir, nullptr);
    int images = dir[4] | dir[5] << 8;
    std::vector<int> sizes;
    for (int i = 0; i < images; ++i) {
        const unsigned char* entry = dir + 6 + 14 * i;  // GRPICONDIRENTRY
        sizes.push_back(entry[0] ? entry[0] : 256);
        EXPECT_EQ(entry[6] | entry[7] << 8, 32) << "bits of image " << i;
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    std::string text(static_cast<const char*>(LockResource(LoadResource(image, manifest))), SizeofResource(image, manifest));
    for (const char* part : {"level=\"asInvoker\"", "PerMonitorV2, System", "Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    FreeLibrary(image);

    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    auto value = [&](const wchar_t* name) {
        wchar_t* text = nullptr;
        UINT length = 0;
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) || !text) return std::string();
        return win::toUtf8(text);
    };
    EXPECT_EQ(value(L"ProductName"), "Tolvera Reforged Companion");
    EXPECT_EQ(value(L"FileDescription"), "Tolvera Reforged Companion");
    EXPECT_EQ(value(L"ProductVersion"), TOLVERA_VERSION_TEXT);
    EXPECT_EQ(value(L"FileVersion"), TOLVERA_VERSION_TEXT);
}

}  // namespace
}  // namespace tolvera::wintest
