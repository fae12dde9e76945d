// The report for support, written by the real program under Wine and shown in Notepad.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/diagnose.hpp"
#include "documents_redirect.hpp"
#include "windows_process_support.hpp"
#include "windows_service_support.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPlantedToken = "tok_PLANTED_7f3a9c";
constexpr const wchar_t* kPlantedName = L"kimplanted";

std::map<std::string, std::string> fields(const std::string& report) {
    std::map<std::string, std::string> out;
    std::istringstream in(report);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(": ");
        if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
}

fs::path localAppData() {
    PWSTR raw = nullptr;
    fs::path p;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw)) && raw) p = raw;
    if (raw) CoTaskMemFree(raw);
    return p;
}

// The processes that `parent` started, by name.
std::vector<DWORD> childrenNamed(DWORD parent, const wchar_t* name) {
    std::vector<DWORD> found;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = snapshot && Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name) == 0) found.push_back(entry.th32ProcessID);
    }
    return found;
}

TEST(DiagnoseWindows, TheProgramWritesTheReportOpensItInNotepadAndKeepsSecretsOut) {
    wintest::TempFolder work;
    // Documents moved to a folder named after the user, outside the profile: the name must not
    // reach the report there either.
    const fs::path documents = work.path() / kPlantedName / wintest::pathFromUtf8("문서");
    const fs::path bridge = documents / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";
    fs::create_directories(bridge);
    // A request whose content the report must never show.
    std::ofstream(bridge / "request.pld", std::ios::binary) << "//TAO3|123456789|LOAD3|" << kPlantedToken;
    wintest::DocumentsRedirect redirect(documents);
    ASSERT_TRUE(redirect.ok());

    const fs::path report = localAppData() / "TolveraReforgedCompanion" / "diagnose-report.txt";
    std::error_code ec;
    fs::remove(report, ec);
    auto program = wintest::Process::start(wintest::pathFromUtf8(wintest::programPath()), {L"--diagnose"},
                                           {.env = {{L"TOLVERA_TOKEN", L"tok_PLANTED_7f3a9c"}, {L"USERNAME", kPlantedName}}, .log = work.path() / "log"});
    ASSERT_TRUE(program);
    const DWORD pid = program->pid();
    ASSERT_EQ(program->wait(60s), std::optional<DWORD>(0));

    // Notepad shows it; the test closes it again.
    std::vector<DWORD> notepads;
    wintest::waitUntil([&] { return !(notepads = childrenNamed(pid, L"notepad.exe")).empty(); }, 10s);
    EXPECT_EQ(notepads.size(), 1u) << "no Notepad shows the report";
    for (DWORD id : notepads) {
        win::UniqueHandle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        if (p) {
            TerminateProcess(p.get(), 0);
            WaitForSingleObject(p.get(), 5000);
        }
    }

    std::ifstream in(report, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF" "톨베라 리포지드 진단\n")) << text;
    auto f = fields(text);
    EXPECT_EQ(f["program version"], TOLVERA_VERSION_TEXT);
    EXPECT_TRUE(f["system"].starts_with("Windows ")) << f["system"];
    EXPECT_FALSE(f["integrity level"].empty());
    EXPECT_FALSE(f["WebView2 runtime"].empty());
    EXPECT_NE(f["WebView2 loader folder"].find("%USERPROFILE%\\"), std::string::npos) << f["WebView2 loader folder"];
    EXPECT_FALSE(f["other loader folders"].empty());
    EXPECT_EQ(f["home folder's Documents"].rfind("%USERPROFILE%\\Documents (", 0), 0u) << f["home folder's Documents"];
    EXPECT_NE(f["desktop's Documents"].find("\\문서 (holds Warcraft III)"), std::string::npos) << f["desktop's Documents"];
    EXPECT_NE(f["desktop's Documents"].find("\\%USERNAME%\\문서 ("), std::string::npos) << f["desktop's Documents"];
    EXPECT_NE(f["file bridge folder 1"].find("\\문서\\Warcraft III\\CustomMapData\\TolveraOnlineTestV3: exists, a request is waiting"),
              std::string::npos)
        << f["file bridge folder 1"];
    EXPECT_NE(f["Ardenix bridge folder 1"].find("TolveraArdenix141: missing"), std::string::npos);
    // Whether the profile's holds the game's folder depends on what else ran in this prefix.
    EXPECT_TRUE(f["file bridge folder 2"].starts_with("%USERPROFILE%\\Documents\\Warcraft III\\CustomMapData\\TolveraOnlineTestV3: "))
        << f["file bridge folder 2"];
    EXPECT_EQ(text.find("kimplanted"), std::string::npos) << text;
    EXPECT_FALSE(f["game processes"].empty());

    EXPECT_EQ(text.find(kPlantedToken), std::string::npos) << text;
    // The profile folder's name is the user's.
    auto profile = wintest::utf8(fs::path(wintest::pathFromUtf8(std::getenv("USERPROFILE") ? std::getenv("USERPROFILE") : "")));
    if (!profile.empty()) {
        EXPECT_EQ(text.find(profile), std::string::npos) << text;
    }
}

// Documents moved to another disk, into a folder named after the user: the name is masked there
// too, in any letter case.
TEST(DiagnoseWindows, TheUsersNameIsMaskedOnAnotherDisk) {
    const wchar_t* old = _wgetenv(L"USERNAME");
    const std::wstring saved = old ? old : L"";
    ASSERT_EQ(_wputenv_s(L"USERNAME", kPlantedName), 0);
    struct Restore {
        std::wstring value;
        ~Restore() { _wputenv_s(L"USERNAME", value.c_str()); }
    } restore{saved};
    wintest::DocumentsRedirect redirect(fs::path(L"D:\\KimPlanted\\") / wintest::pathFromUtf8("문서"));
    ASSERT_TRUE(redirect.ok());

    const std::string report = diagnoseReport(Context::background(), {});
    EXPECT_EQ(report.find("KimPlanted"), std::string::npos) << report;
    EXPECT_EQ(fields(report)["desktop's Documents"], "D:\\%USERNAME%\\문서 (no Warcraft III folder)");
}

// Started from a Start-menu shortcut, a report that cannot be written is told (in a box, which
// the seam stands in for here), with the reason and the report's path.
TEST(DiagnoseWindows, AReportThatCannotBeWrittenIsTold) {
    const fs::path file = localAppData() / "TolveraReforgedCompanion" / "diagnose-report.txt";
    std::error_code ec;
    fs::remove(file, ec);
    // A folder where the report goes: replacing it fails.
    ASSERT_TRUE(fs::create_directories(file / "inside"));
    struct Remove {
        fs::path p;
        ~Remove() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } remove{file};
    char name[] = "program";
    char diagnose[] = "--diagnose";
    char* asked[] = {name, diagnose, nullptr};
    std::vector<std::string> told;
    auto status = runDiagnoseIfRequested(2, asked, nullptr, [&](const std::string& text) { told.push_back(text); });
    EXPECT_EQ(status, std::optional<int>(EXIT_FAILURE));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(std::string(kDiagnoseWriteFailed) + "\n")) << told[0];
    EXPECT_TRUE(told[0].ends_with("\n" + wintest::utf8(file))) << told[0];
}

}  // namespace
}  // namespace tolvera
