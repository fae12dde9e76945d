// The set-up program under Wine: a silent installation for the user alone, an update of the
// installed program through the dev service, the set-up run again over it, the installed program
// starting from its place, and a silent removal that quits it and leaves nothing behind.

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
#include <vector>

#include "base/settings.hpp"
#include "update_e2e_support.hpp"
#include "webview2_texts.hpp"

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

// The file a shortcut starts.
fs::path shortcutTarget(const fs::path& link) {
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fs::path target;
    IShellLinkW* shell = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            wchar_t path[MAX_PATH] = {};
            if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) && SUCCEEDED(shell->GetPath(path, MAX_PATH, nullptr, 0))) {
                target = path;
            }
            file->Release();
        }
        shell->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return target;
}

// The running processes whose image is `image`.
std::vector<DWORD> processesOf(const fs::path& image) {
    std::vector<DWORD> pids;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        wchar_t path[MAX_PATH * 2];
        DWORD size = DWORD(std::size(path));
        if (process && QueryFullProcessImageNameW(process.get(), 0, path, &size) &&
            _wcsicmp(path, image.c_str()) == 0) {
            pids.push_back(entry.th32ProcessID);
        }
    }
    return pids;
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
    fs::path installDir = knownFolder(FOLDERID_LocalAppData) / "Programs" / "TolveraReforgedCompanion";
    fs::path installed = installDir / "TolveraReforgedCompanion.exe";
    fs::path uninstaller = installDir / "uninstall.exe";
    fs::path shortcut = knownFolder(FOLDERID_Programs) / L"톨베라 리포지드.lnk";
    fs::path dataDir = knownFolder(FOLDERID_LocalAppData) / "TolveraReforgedCompanion";
    TempFolder work;

    void SetUp() override { clean(); }
    void TearDown() override {
        for (DWORD pid : processesOf(installed)) {
            win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (process && TerminateProcess(process.get(), 99)) WaitForSingleObject(process.get(), 10000);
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
        fs::remove(shortcut, ec);
        RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
        RegDeleteTreeW(HKEY_CURRENT_USER, kRuntimeKey);
    }
    std::optional<DWORD> runSetup(const std::vector<std::wstring>& args) {
        auto process = Process::start(setup, args, {.log = work.path() / "setup.log"});
        return process ? process->wait(120s) : std::nullopt;
    }
    std::wstring quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }
};

TEST_F(SetupProgram, InstallsForTheUserUpdatesStartsAndUninstallsWithoutATrace) {
    if (!origin) GTEST_SKIP() << kNoDevService;
    if (!hostPath(work.path())) GTEST_SKIP() << "needs Wine: the dev service reads the release from this file system";
    ASSERT_TRUE(fs::exists(setup));
    // Silent, with the start at sign-in picked, on a machine without the web view runtime.
    ASSERT_EQ(runSetup({L"/S", L"/AUTOSTART"}), std::optional<DWORD>(0));
    EXPECT_EQ(namesIn(installDir), (std::set<std::string>{"TolveraReforgedCompanion.exe", "uninstall.exe"}));
    EXPECT_EQ(readAll(installed), readAll(shipped));
    EXPECT_EQ(_wcsicmp(shortcutTarget(shortcut).c_str(), installed.c_str()), 0) << shortcutTarget(shortcut);
    EXPECT_EQ(registryText(kUninstallKey, L"DisplayName"), L"톨베라 리포지드");
    EXPECT_EQ(registryText(kUninstallKey, L"DisplayVersion"), win::toWide(settings::kVersion).value());
    EXPECT_EQ(registryText(kUninstallKey, L"UninstallString"), quoted(uninstaller));
    EXPECT_EQ(registryText(kUninstallKey, L"QuietUninstallString"), quoted(uninstaller) + L" /S");
    EXPECT_EQ(registryText(kRunKey, kRunValue), quoted(installed) + L" --tray");
    // Without the runtime the set-up does not start a program that could only say so again.
    EXPECT_TRUE(processesOf(installed).empty());

    // An update of the installation through the dev service. The program stops at its runtime
    // check under Wine, so the stand-in with the same updater takes its place for this part.
    fs::copy_file(binaryFolder() / "update_test_app_current.exe", installed, fs::copy_options::overwrite_existing);
    auto published = work.path() / "TolveraReforgedCompanion-0.2.0-windows-amd64.exe";
    fs::copy_file(binaryFolder() / "update_test_app_next.exe", published);
    ASSERT_EQ(publishRelease("0.2.0", published), 204);
    TempFolder reports;
    auto old = startUpdateTestApp(installed, *origin, reports.path(), work.path() / "update.log");
    ASSERT_TRUE(old);
    ASSERT_EQ(old->wait(120s), std::optional<DWORD>(0)) << readAll(work.path() / "update.log");
    ASSERT_TRUE(waitUntil([&] { return !startedOtherThan(reports.path(), old->pid()).empty(); }, 60s));
    for (DWORD next : startedOtherThan(reports.path(), old->pid())) EXPECT_EQ(stopUpdateTestApp(next), std::optional<DWORD>(0));
    EXPECT_EQ(readAll(installed), readAll(published));
    // The helper's copy beside the program is gone once the new version has started after the
    // helper ended, or else the uninstall below removes it with the rest.

    // The set-up again, silent, without the switch, where the runtime is registered for the user:
    // the program is back, the start at sign-in kept, and the set-up starts it.
    HKEY runtime = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &runtime, nullptr),
              ERROR_SUCCESS);
    const wchar_t version[] = L"120.0.2210.91";
    RegSetValueExW(runtime, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof version);
    RegCloseKey(runtime);
    ASSERT_EQ(runSetup({L"/S"}), std::optional<DWORD>(0));
    EXPECT_EQ(readAll(installed), readAll(shipped));
    EXPECT_EQ(registryText(kRunKey, kRunValue), quoted(installed) + L" --tray");
    // It runs from its place, one file; as Wine has no runtime after all, it stops at its message.
    DWORD program = 0;
    std::wstring said;
    EXPECT_TRUE(waitUntil([&] {
        auto pids = processesOf(installed);
        if (pids.size() != 1) return false;
        program = pids.front();
        HWND box = windowOf(program, L"#32770");
        return box && !(said = messageBoxText(box)).empty();
    }, 60s));
    EXPECT_EQ(win::toUtf8(said), win32shell::kRuntimeMissingText);
    win::UniqueHandle running(OpenProcess(SYNCHRONIZE, FALSE, program));
    ASSERT_TRUE(running);
    EXPECT_TRUE(fs::exists(dataDir / "WebView2Loader"));

    // Removed silently: the running copy is asked to quit first, then everything goes. The
    // uninstaller hands over to a copy of itself in the temporary folder and ends at once.
    auto removal = Process::start(uninstaller, {L"/S"}, {.log = work.path() / "uninstall.log"});
    ASSERT_TRUE(removal);
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(installDir) && !keyExists(kUninstallKey); }, 90s))
        << (fs::exists(installDir) ? testing::PrintToString(namesIn(installDir)) : "folder gone, key stays");
    EXPECT_EQ(WaitForSingleObject(running.get(), 0), WAIT_OBJECT_0);
    EXPECT_FALSE(fs::exists(shortcut));
    EXPECT_FALSE(registryText(kRunKey, kRunValue).has_value());
    EXPECT_FALSE(fs::exists(dataDir));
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
    EXPECT_FALSE(fs::exists(installDir));
}

}  // namespace
}  // namespace tolvera::wintest
