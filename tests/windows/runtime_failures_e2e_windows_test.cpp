// Why the web view runtime failed, as the real program meets it under Wine with the stand-in
// runtime: the GPU turned off after repeated GPU process failures, the report for support naming
// the failures and the runtime's overrides, and the player's own line for a renderer that security
// software broke.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "chromium_control.hpp"
#include "process_failures.hpp"
#include "windows_process_support.hpp"
#include "windows_service_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kProgramFile = L"TolveraReforgedCompanion.exe";
constexpr const wchar_t* kPolicyKey = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

fs::path ownDataFolder() {
    PWSTR raw = nullptr;
    fs::path p;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw)) && raw) p = raw;
    if (raw) CoTaskMemFree(raw);
    return p / L"TolveraReforgedCompanion";
}

// Notepad processes that `parent` started, ended again.
void endNotepadsOf(DWORD parent) {
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{sizeof entry};
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID != parent || _wcsicmp(entry.szExeFile, L"notepad.exe") != 0) continue;
        win::UniqueHandle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
        if (p) {
            TerminateProcess(p.get(), 0);
            WaitForSingleObject(p.get(), 5000);
        }
    }
}

// Policy values planted for the test in HKCU, gone again after it.
class PlantedPolicy {
public:
    PlantedPolicy() { RegCreateKeyExW(HKEY_CURRENT_USER, kPolicyKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr); }
    ~PlantedPolicy() {
        if (key_) RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Policies\\Microsoft\\Edge\\WebView2");
    }
    bool set(const wchar_t* appId, const std::wstring& value) {
        return key_ && RegSetValueExW(key_, appId, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                      DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

private:
    HKEY key_ = nullptr;
};

class RuntimeFailures : public ::testing::Test {
protected:
    std::optional<std::string> origin = wintest::devServiceOrigin();
    std::optional<std::string> chromium = wintest::environmentText("TOLVERA_TEST_CHROMIUM");
    fs::path standInLoader = wintest::binaryFolder() / "webview2-standin" / "WebView2Loader.dll";
    wintest::TempFolder install, work;
    fs::path exe = install.path() / kProgramFile;
    fs::path log = work.path() / "program.log";
    fs::path journal = work.path() / "webview2.log";
    std::unique_ptr<wintest::ChromiumControl> page;
    std::unique_ptr<wintest::Process> program;

    void SetUp() override {
        if (!origin) GTEST_SKIP() << wintest::kNoDevService;
        if (!chromium) GTEST_SKIP() << wintest::kNoChromium;
        if (!fs::exists(standInLoader)) GTEST_SKIP() << "needs the stand-in web view runtime, " << standInLoader;
        page = std::make_unique<wintest::ChromiumControl>();
        ASSERT_TRUE(page->connected()) << page->problem;
        ASSERT_TRUE(fs::copy_file(wintest::binaryFolder() / kProgramFile, exe));
        // What an earlier run kept would be read as this one's.
        std::error_code ec;
        fs::remove(ownDataFolder() / win32shell::kProcessFailureFileName, ec);
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove(ownDataFolder() / win32shell::kProcessFailureFileName, ec);
    }

    void start() {
        program = wintest::Process::start(
            exe, {},
            {.env = {{L"TOLVERA_TEST_WEBVIEW2_LOADER", standInLoader.wstring()},
                     {L"TOLVERA_TEST_WEBVIEW2_LOG", journal.wstring()},
                     {L"TOLVERA_TEST_CHROMIUM", wintest::pathFromUtf8(*chromium).wstring()},
                     {L"TOLVERA_TEST_SERVICE_ORIGIN", wintest::pathFromUtf8(*origin).wstring()}},
             .log = log});
        ASSERT_TRUE(program);
    }

    // The page has loaded a document that shows something.
    bool pageShown() {
        return wintest::waitUntil([&] { return page->evaluate("document.body?.innerText.length > 0") == true; }, 60s);
    }

    std::vector<std::string> journalLines(std::string_view prefix) {
        std::vector<std::string> found;
        for (auto& line : linesOf(readAll(journal))) {
            if (line.starts_with(prefix)) found.push_back(line);
        }
        return found;
    }
    bool journalled(std::string_view prefix, std::size_t count) {
        return wintest::waitUntil([&] { return journalLines(prefix).size() >= count; }, 20s);
    }

    std::string logText() {
        return "\nthe program's output:\n" + readAll(log) + "\nthe stand-in's journal:\n" + readAll(journal) +
               "\nthe driver: " + page->problem;
    }

    // The report for support, written by another copy of the program: its "label: value" lines.
    std::map<std::string, std::string> diagnose(const std::vector<std::pair<std::wstring, std::wstring>>& env,
                                                std::string& text) {
        const fs::path report = ownDataFolder() / "diagnose-report.txt";
        std::error_code ec;
        fs::remove(report, ec);
        auto run = wintest::Process::start(exe, {L"--diagnose"}, {.env = env, .log = work.path() / "diagnose.log"});
        EXPECT_TRUE(run);
        if (!run) return {};
        EXPECT_EQ(run->wait(60s), std::optional<DWORD>(0));
        endNotepadsOf(run->pid());
        text = readAll(report);
        std::map<std::string, std::string> fields;
        for (const auto& line : linesOf(text)) {
            auto colon = line.find(": ");
            if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return fields;
    }
};

TEST_F(RuntimeFailures, RepeatedGpuFailuresRebuildThePageOnceWithoutTheGpuAndTheReportSaysWhy) {
    start();
    ASSERT_TRUE(pageShown()) << logText();
    ASSERT_EQ(journalLines("browser arguments: "), std::vector<std::string>{"browser arguments: "});

    // Two are not enough; the third within the window is.
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(page->run({{"cmd", "gpuProcessFailed"}})) << page->problem;
        ASSERT_TRUE(journalled("process failed: gpuProcessExited", n)) << logText();
    }
    ASSERT_TRUE(journalled("browser arguments: ", 2)) << logText();
    EXPECT_EQ(journalLines("browser arguments: ").back(), "browser arguments: --disable-gpu");
    ASSERT_TRUE(pageShown()) << logText();

    // With the GPU off for good, further failures build nothing again. A renderer's crash after
    // them is recovered through the same queue, so once the page is back any rebuild they asked
    // for would have been made.
    for (std::size_t n = 4; n <= 6; ++n) {
        ASSERT_TRUE(page->run({{"cmd", "gpuProcessFailed"}, {"exitCode", 1}})) << page->problem;
        ASSERT_TRUE(journalled("process failed: gpuProcessExited", n)) << logText();
    }
    ASSERT_TRUE(page->crashRenderer()) << page->problem;
    ASSERT_TRUE(pageShown()) << logText();
    EXPECT_EQ(journalLines("browser arguments: ").size(), 2u) << logText();
    EXPECT_EQ(journalLines("violation:"), std::vector<std::string>{});

    // The report, from a copy of its own, lists what the running companion kept, and the
    // overrides planted for it, without the secret in one of them.
    PlantedPolicy policy;
    ASSERT_TRUE(policy.set(kProgramFile, L"C:\\Runtime\\Fixed"));
    ASSERT_TRUE(policy.set(L"another.exe", L"C:\\Runtime\\Other"));
    std::string text;
    auto f = diagnose({{L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", L"--proxy-server=http://ann:s3cret@127.0.0.1:9 --disable-gpu"},
                       {L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"1"}},
                      text);
    EXPECT_EQ(f["web view failures"], "7 kept (the last 10 at most, newest last)") << text;
    EXPECT_NE(f["web view failure 1"].find("GPU process exited, reason crashed, exit code 0xC0000005"), std::string::npos) << text;
    EXPECT_NE(f["web view failure 6"].find("GPU process exited, reason crashed, exit code 0x00000001"), std::string::npos) << text;
    EXPECT_NE(f["web view failure 7"].find("renderer exited, reason crashed"), std::string::npos) << text;
    EXPECT_TRUE(f["web view GPU"].starts_with("turned off (--disable-gpu) at ")) << text;
    EXPECT_EQ(f["environment WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"], "--proxy-server=… --disable-gpu") << text;
    EXPECT_EQ(f["environment WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"], "1") << text;
    EXPECT_EQ(f["policy HKCU BrowserExecutableFolder (TolveraReforgedCompanion.exe)"], "C:\\Runtime\\Fixed") << text;
    EXPECT_NE(f["web view crash dumps"].find("\\WebView2\\EBWebView\\Crashpad\\reports: "), std::string::npos) << text;
    EXPECT_EQ(text.find("another.exe"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(RuntimeFailures, ARendererThatSecuritySoftwareBrokeTellsThePlayerSo) {
    start();
    ASSERT_TRUE(pageShown()) << logText();
    const std::string module = "C:\\Program Files\\Guard\\inject64.dll";
    // Each is reloaded until the page keeps failing (a few within a minute); then the player reads why.
    HWND box = nullptr;
    auto boxOrPage = [&] {
        box = wintest::windowOf(program->pid(), L"#32770");
        return box != nullptr || page->evaluate("document.body?.innerText.length > 0") == true;
    };
    for (std::size_t n = 1; n <= 8 && !box; ++n) {
        ASSERT_TRUE(page->run({{"cmd", "processFailed"},
                               {"kind", "renderProcessExited"},
                               {"exitCode", win32shell::kInvalidImageHash},
                               {"failureSourceModulePath", module}}))
            << page->problem;
        ASSERT_TRUE(journalled("process failed: renderProcessExited", n)) << logText();
        ASSERT_TRUE(wintest::waitUntil(boxOrPage, 60s)) << logText();
    }
    ASSERT_NE(box, nullptr) << logText();
    ASSERT_TRUE(wintest::waitUntil([&] { return !wintest::messageBoxText(box).empty(); }, 10s));
    EXPECT_EQ(wintest::utf8(wintest::messageBoxText(box)), win32shell::invalidImageHashText("inject64.dll"));
}

}  // namespace
}  // namespace tolvera
