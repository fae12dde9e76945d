// The set-up program under Wine: a silent installation for the user alone into a folder of the
// player's choosing while another set-up holds the way, an update of the installed program
// through the dev service, set-ups that cannot write the program failing, the set-up run again
// over it, an upgrade over a running copy, and a silent removal that quits it and leaves nothing
// behind while the program's data is still held.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/settings.hpp"
#include "update_e2e_support.hpp"
#include "webview2_texts.hpp"
#include "win32_shell.hpp"

namespace tolvera::wintest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TolveraReforgedCompanion";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"TolveraReforgedCompanion";
// Where the web view runtime registers itself for the user; Wine has none, a test may pretend.
constexpr const wchar_t* kRuntimeKey = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw)) && raw) folder = raw;
    if (raw) CoTaskMemFree(raw);
    return folder;
}

std::optional<std::wstring> registryText(const wchar_t* key, const wchar_t* name) {
    wchar_t buffer[2048];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buffer);
}

bool keyExists(const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// The file a shortcut starts, and its arguments.
std::pair<fs::path, std::wstring> shortcutTarget(const fs::path& link) {
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fs::path target;
    std::wstring arguments;
    IShellLinkW* shell = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            // The item list keeps the target's name in UTF-16 (Wine's GetPath gives it in the
            // ANSI code page, which has no Korean letters).
            wchar_t path[MAX_PATH] = {};
            wchar_t args[MAX_PATH] = {};
            PIDLIST_ABSOLUTE item = nullptr;
            if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) && SUCCEEDED(shell->GetIDList(&item)) && item &&
                SHGetPathFromIDListW(item, path) && SUCCEEDED(shell->GetArguments(args, MAX_PATH))) {
                target = path;
                arguments = args;
            }
            if (item) CoTaskMemFree(item);
            file->Release();
        }
        shell->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return {target, arguments};
}

std::optional<DWORD> registryNumber(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// The KiB of the files in `folder`, as the set-up counts them.
DWORD folderKiB(const fs::path& folder) {
    std::uintmax_t bytes = 0;
    for (auto& e : fs::directory_iterator(folder)) {
        if (e.is_regular_file()) bytes += e.file_size();
    }
    return DWORD(bytes / 1024);
}

// A process started from a command line as it is: NSIS reads /D= up to the line's end, unquoted.
struct Started {
    win::UniqueHandle process;
    Started() = default;
    Started(Started&&) = default;
    std::optional<DWORD> wait(std::chrono::milliseconds limit) {
        if (!process || WaitForSingleObject(process.get(), DWORD(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        return code;
    }
    ~Started() {
        if (process && WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
            TerminateProcess(process.get(), 99);
            WaitForSingleObject(process.get(), 10000);
        }
    }
};
Started startRaw(const fs::path& program, const std::wstring& args) {
    std::wstring line = L"\"" + program.wstring() + L"\" " + args;
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    Started started;
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        started.process.reset(pi.hProcess);
    }
    return started;
}


std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.insert(utf8(e.path().filename()));
    return names;
}

class SetupProgram : public ::testing::Test {
protected:
    std::optional<std::string> origin = devServiceOrigin();
    fs::path setup = binaryFolder() / "TolveraReforgedCompanion-setup.exe";
    fs::path shipped = binaryFolder() / "shipped" / "TolveraReforgedCompanion.exe";
    fs::path defaultDir = knownFolder(FOLDERID_LocalAppData) / "Programs" / "TolveraReforgedCompanion";
    // A folder of the player's choosing, with spaces and Korean letters in its name.
    fs::path installDir = knownFolder(FOLDERID_LocalAppData) / "Programs" / L"톨베라 리포지드 설치";
    fs::path installed = installDir / "TolveraReforgedCompanion.exe";
    fs::path uninstaller = installDir / "uninstall.exe";
    fs::path shortcut = knownFolder(FOLDERID_Programs) / L"톨베라 리포지드.lnk";
    fs::path diagnoseShortcut = knownFolder(FOLDERID_Programs) / L"톨베라 리포지드 진단.lnk";
    fs::path dataDir = knownFolder(FOLDERID_LocalAppData) / "TolveraReforgedCompanion";
    TempFolder work;

    void SetUp() override { clean(); }
    void TearDown() override {
        for (const fs::path& image : {installed, installDir / "previous.exe"}) {
            for (DWORD pid : processesOf(image)) {
                endWatchersOf(pid);
                win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
                if (process && TerminateProcess(process.get(), 99)) WaitForSingleObject(process.get(), 10000);
            }
        }
        clean();
        if (origin) {
            EXPECT_EQ(publishRelease(settings::kVersion, shipped), 204);
        }
    }
    // Whatever an earlier run that failed left behind.
    void clean() {
        std::error_code ec;
        fs::remove_all(installDir, ec);
        fs::remove_all(defaultDir, ec);
        fs::remove(shortcut, ec);
        fs::remove(diagnoseShortcut, ec);
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
        RegDeleteTreeW(HKEY_CURRENT_USER, kRuntimeKey);
    }
    std::optional<DWORD> runSetup(const std::wstring& args) { return startRaw(setup, args).wait(120s); }
    std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }
    // The one companion that runs from `image` (with its watcher, which has no window), once it
    // shows the runtime's message (Wine has no runtime, so the program stops there).
    DWORD runningAtItsMessage(const fs::path& image) {
        DWORD program = 0;
        std::wstring said;
        EXPECT_TRUE(waitUntil([&] {
            auto pids = processesOf(image);
            std::erase_if(pids, [](DWORD pid) { return !windowOf(pid, win32shell::kMainWindowClass); });
            if (pids.size() != 1) return false;
            program = pids.front();
            // Told in the program's window, which goes on without its page.
            HWND notice = GetDlgItem(windowOf(program, win32shell::kMainWindowClass), win32shell::kNoticeControlId);
            if (!notice || !IsWindowVisible(notice)) return false;
            wchar_t text[4096] = {};
            GetWindowTextW(notice, text, 4096);
            return !(said = text).empty();
        }, 60s));
        EXPECT_EQ(win::toUtf8(said), win32shell::kRuntimeMissingText);
        return program;
    }
};

TEST_F(SetupProgram, InstallsForTheUserUpdatesStartsAndUninstallsWithoutATrace) {
    if (!origin) GTEST_SKIP() << kNoDevService;
    if (!hostPath(work.path())) GTEST_SKIP() << "needs Wine: the dev service reads the release from this file system";
    ASSERT_TRUE(fs::exists(setup));
    // Silent, into the player's folder, with the start at sign-in picked, on a machine without the
    // web view runtime; while another set-up holds the way, it waits.
    win::UniqueHandle otherSetup(CreateMutexW(nullptr, TRUE, L"TolveraReforgedCompanion-setup"));
    ASSERT_TRUE(otherSetup);
    Started first = startRaw(setup, L"/S /AUTOSTART /D=" + installDir.wstring());
    ASSERT_TRUE(first.process);
    EXPECT_FALSE(first.wait(3s).has_value()) << "it did not wait for the other set-up";
    EXPECT_FALSE(fs::exists(installDir));
    ReleaseMutex(otherSetup.get());
    otherSetup.reset();
    ASSERT_EQ(first.wait(120s), std::optional<DWORD>(0));
    EXPECT_EQ(namesIn(installDir), (std::set<std::string>{"TolveraReforgedCompanion.exe", "uninstall.exe"}));
    EXPECT_EQ(readAll(installed), readAll(shipped));
    EXPECT_FALSE(fs::exists(defaultDir));
    auto [target, arguments] = shortcutTarget(shortcut);
    EXPECT_EQ(_wcsicmp(target.c_str(), installed.c_str()), 0) << target;
    EXPECT_EQ(arguments, L"");
    auto [diagnoseTarget, diagnoseArguments] = shortcutTarget(diagnoseShortcut);
    EXPECT_EQ(_wcsicmp(diagnoseTarget.c_str(), installed.c_str()), 0) << diagnoseTarget;
    EXPECT_EQ(diagnoseArguments, L"--diagnose");
    EXPECT_EQ(registryText(kRunKey, kRunValue), quoted(installed) + L" --tray");
    // The entry in the list of programs.
    const std::pair<const wchar_t*, std::wstring> texts[] = {
        {L"DisplayName", L"톨베라 리포지드"},
        {L"DisplayVersion", win::toWide(settings::kVersion).value()},
        {L"DisplayIcon", installed.wstring() + L",0"},
        {L"Publisher", L"Tolvera Reforged Companion"},
        {L"InstallLocation", installDir.wstring()},
        {L"UninstallString", quoted(uninstaller)},
        {L"QuietUninstallString", quoted(uninstaller) + L" /S"},
    };
    for (const auto& [name, value] : texts) EXPECT_EQ(registryText(kUninstallKey, name), value) << win::toUtf8(name);
    const std::pair<const wchar_t*, DWORD> numbers[] = {
        {L"NoModify", 1}, {L"NoRepair", 1}, {L"EstimatedSize", folderKiB(installDir)}};
    for (const auto& [name, value] : numbers) EXPECT_EQ(registryNumber(kUninstallKey, name), value) << win::toUtf8(name);
    // Without the runtime the set-up does not start a program that could only say so again.
    EXPECT_TRUE(processesOf(installed).empty());

    // An update of the installation through the dev service. The program stops at its runtime
    // check under Wine, so the stand-in with the same updater takes its place for this part; like
    // the program, it brings the entry in the list of programs up to its own version.
    fs::copy_file(binaryFolder() / "update_test_app_current.exe", installed, fs::copy_options::overwrite_existing);
    auto published = work.path() / "TolveraReforgedCompanion-0.2.0-windows-amd64.exe";
    fs::copy_file(binaryFolder() / "update_test_app_next.exe", published);
    ASSERT_EQ(publishRelease("0.2.0", published), 204);
    TempFolder reports;
    auto old = startUpdateTestApp(installed, *origin, reports.path(), work.path() / "update.log");
    ASSERT_TRUE(old);
    ASSERT_EQ(old->wait(120s), std::optional<DWORD>(0)) << readAll(work.path() / "update.log");
    ASSERT_TRUE(waitUntil([&] { return !startedOtherThan(reports.path(), old->pid()).empty(); }, 60s));
    ASSERT_TRUE(waitUntil([&] { return registryText(kUninstallKey, L"DisplayVersion") == L"0.2.0"; }, 30s))
        << win::toUtf8(registryText(kUninstallKey, L"DisplayVersion").value_or(L"(none)"));
    for (DWORD next : startedOtherThan(reports.path(), old->pid())) EXPECT_EQ(stopUpdateTestApp(next), std::optional<DWORD>(0));
    EXPECT_EQ(readAll(installed), readAll(published));
    // The helper's copy beside the program is gone once the new version has started after the
    // helper ended, or else the uninstall below removes it with the rest.

    // A set-up that cannot write the program fails, and leaves the installed bytes as they were.
    {
        win::UniqueHandle held(CreateFileW(installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held);
        EXPECT_NE(runSetup(L"/S"), std::optional<DWORD>(0));
    }
    EXPECT_EQ(readAll(installed), readAll(published));

    // The set-up again, silent, without the switch or a folder, where the runtime is registered
    // for the user: the program is back in the player's folder, the start at sign-in kept, and
    // the set-up starts it.
    HKEY runtime = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &runtime, nullptr),
              ERROR_SUCCESS);
    const wchar_t version[] = L"120.0.2210.91";
    RegSetValueExW(runtime, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    RegCloseKey(runtime);
    ASSERT_EQ(runSetup(L"/S"), std::optional<DWORD>(0));
    EXPECT_EQ(readAll(installed), readAll(shipped));
    EXPECT_FALSE(fs::exists(defaultDir));
    EXPECT_EQ(registryText(kUninstallKey, L"DisplayVersion"), win::toWide(settings::kVersion).value());
    EXPECT_EQ(registryText(kRunKey, kRunValue), quoted(installed) + L" --tray");
    // It runs from its place, one file; as Wine has no runtime after all, it stops at its message.
    DWORD program = runningAtItsMessage(installed);

    // An upgrade over the running copy, whose file is no longer where it was installed: the
    // set-up's own program asks it to quit, and the new bytes take the place.
    win::UniqueHandle running(OpenProcess(SYNCHRONIZE, FALSE, program));
    ASSERT_TRUE(running);
    ASSERT_TRUE(MoveFileW(installed.c_str(), (installDir / "previous.exe").c_str()));
    ASSERT_EQ(runSetup(L"/S"), std::optional<DWORD>(0));
    EXPECT_EQ(WaitForSingleObject(running.get(), 0), WAIT_OBJECT_0) << "the running copy was not quit";
    // Its watcher went with it: nothing runs from the old file, which is free to go.
    EXPECT_EQ(processesOf(installDir / "previous.exe"), std::vector<DWORD>{});
    EXPECT_EQ(readAll(installed), readAll(shipped));
    EXPECT_TRUE(DeleteFileW((installDir / "previous.exe").c_str())) << GetLastError();
    running.reset(OpenProcess(SYNCHRONIZE, FALSE, runningAtItsMessage(installed)));
    ASSERT_TRUE(running);
    EXPECT_TRUE(fs::exists(dataDir / "WebView2Loader"));

    // Removed silently: the running copy is asked to quit first, then everything goes, though a
    // process of the web view still holds a file of the program's data for a moment. The
    // uninstaller hands over to a copy of itself in the temporary folder and ends at once.
    win::UniqueHandle webViewFile(CreateFileW((dataDir / "held-by-the-web-view").c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(webViewFile);
    Started removal = startRaw(uninstaller, L"/S");
    ASSERT_TRUE(removal.process);
    EXPECT_TRUE(waitUntil([&] { return WaitForSingleObject(running.get(), 0) == WAIT_OBJECT_0; }, 60s));
    EXPECT_EQ(processesOf(installed), std::vector<DWORD>{}) << "the watcher outlived its companion";
    std::this_thread::sleep_for(1s);
    webViewFile.reset();
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(installDir) && !keyExists(kUninstallKey) && !fs::exists(dataDir); }, 90s))
        << (fs::exists(installDir) ? testing::PrintToString(namesIn(installDir)) : "folder gone")
        << (fs::exists(dataDir) ? testing::PrintToString(namesIn(dataDir)) : ", data gone");
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_FALSE(fs::exists(diagnoseShortcut));
    EXPECT_FALSE(registryText(kRunKey, kRunValue).has_value());
    // Neither the companion nor its watcher runs, and none was brought back.
    EXPECT_EQ(processesOf(installed), std::vector<DWORD>{});
}

TEST_F(SetupProgram, AsksForTheRightsOfTheUserWhoRunsIt) {
    HMODULE image = LoadLibraryExW(setup.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_TRUE(image);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_TRUE(found);
    std::string manifest(static_cast<const char*>(LockResource(LoadResource(image, found))), SizeofResource(image, found));
    FreeLibrary(image);
    EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos) << manifest;
}

TEST_F(SetupProgram, TellsInKoreanWhereToGetAMissingRuntimeBeforeItAsksAnything) {
    auto process = Process::start(setup, {}, {.log = work.path() / "setup.log"});
    ASSERT_TRUE(process);
    std::wstring said;
    EXPECT_TRUE(waitUntil([&] {
        HWND box = windowOf(process->pid(), L"#32770");
        return box && !(said = messageBoxText(box)).empty();
    }, 60s));
    EXPECT_EQ(win::toUtf8(said),
              "톨베라 리포지드는 화면을 보여 주는 데 Microsoft Edge WebView2 런타임이 필요하지만, 이 컴퓨터에서 찾지 "
              "못했습니다.\r\n\r\n설치는 계속됩니다. https://developer.microsoft.com/microsoft-edge/webview2/ 에서 "
              "Evergreen Bootstrapper를 내려받아 런타임을 설치한 뒤 시작 메뉴의 '톨베라 리포지드'로 실행하세요.");
    // Nothing is installed while the box waits for the user.
    EXPECT_FALSE(fs::exists(defaultDir));
}

}  // namespace
}  // namespace tolvera::wintest
