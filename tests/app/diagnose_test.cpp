#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "app/crash_watch.hpp"
#include "app/diagnose.hpp"
#include "base/settings.hpp"
#include "detect/map_probe.hpp"
#include "support/bridge_test_support.hpp"
#include "support/fake_game_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPlantedToken = "tok_PLANTED_7f3a9c";
constexpr const char* kAccount = "planted-user-홍길동";

// The report's "label: value" lines by label.
std::map<std::string, std::string> fields(const std::string& report) {
    std::map<std::string, std::string> out;
    std::istringstream in(report);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "톨베라 리포지드 진단");
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (colon == std::string::npos) {
            ADD_FAILURE() << "not a field: " << line;
            continue;
        }
        out[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return out;
}

class Diagnose : public ::testing::Test {
protected:
    test::TempDir root;
    // The user's name is the home folder's: it must not reach the report.
    fs::path home = root.path() / kAccount;
    std::optional<test::HomeOverride> homeOverride;
    fs::path documents = home / "문서";
    fs::path bridge = documents / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";

    void SetUp() override {
        fs::create_directories(home / "Documents");
        fs::create_directories(home / ".config" / "tolvera-reforged-companion");
        homeOverride.emplace(home);
        test::writeFile(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/문서\"\n");
        fs::create_directories(bridge);
        // A token where a careless report would look: a saved credential, the environment, and a
        // request waiting in the bridge folder.
        test::writeFile(home / ".config" / "tolvera-reforged-companion" / "token", kPlantedToken);
        test::writeFile(bridge / "request.pld", std::string("//TAO3|123456789|LOAD3|") + kPlantedToken);
        ::setenv("TOLVERA_TOKEN", kPlantedToken, 1);
        setProbeProgramForTesting(TOLVERA_PROGRAM);
    }
    void TearDown() override {
        ::unsetenv("TOLVERA_TOKEN");
        setProbeProgramForTesting("");
    }
};

TEST_F(Diagnose, SaysWhereTheProgramLooksAndWhatItFindsButNoSecret) {
    auto map = home / "문서" / "Warcraft III" / "Maps" / "Tolvera.w3x";
    fs::create_directories(map.parent_path());
    test::writeFile(map, "map");
    test::FakeGame game(test::gameCopy(root.path(), "Warcraft III.exe"), {map.string()});

    const std::string report = diagnoseReport(Context::background(), {{"web view", "WebKitGTK 2.44.0"}});
    auto f = fields(report);
    EXPECT_EQ(f["program version"], settings::kVersion);
    EXPECT_TRUE(f["system"].starts_with("Linux ")) << f["system"];
    EXPECT_TRUE(f["integrity level"] == "root" || f["integrity level"] == "user") << f["integrity level"];
    EXPECT_EQ(f["web view"], "WebKitGTK 2.44.0");
    EXPECT_EQ(f["home folder's Documents"], "~/Documents (no Warcraft III folder)");
    EXPECT_EQ(f["desktop's Documents"], "~/문서 (holds Warcraft III)");
    EXPECT_EQ(f["Documents served"], "~/문서");
    EXPECT_EQ(f["file bridge folder 1"], "~/문서/Warcraft III/CustomMapData/TolveraOnlineTestV3: exists, a request is waiting");
    EXPECT_EQ(f["Ardenix bridge folder 1"], "~/문서/Warcraft III/CustomMapData/TolveraArdenix141: missing");
    EXPECT_EQ(f["file bridge folder 2"],
              "~/Documents/Warcraft III/CustomMapData/TolveraOnlineTestV3: missing (not served until Warcraft III appears there)");

    // Once the game's folder is in both, both are served.
    fs::create_directories(home / "Documents" / "Warcraft III");
    EXPECT_EQ(fields(diagnoseReport(Context::background(), {}))["Documents served"], "~/문서, ~/Documents");
    // Other games may run on the machine besides this one.
    EXPECT_FALSE(f["game processes"].empty() || f["game processes"] == "0") << f["game processes"];
    const std::string label = "game " + std::to_string(game.pid());
    EXPECT_EQ(f[label], (root.path() / "Warcraft III.exe").string());
    EXPECT_EQ(f[label + " probe"], "1 map file(s) open");
    EXPECT_EQ(f[label + " map"], "~/문서/Warcraft III/Maps/Tolvera.w3x");

    EXPECT_EQ(report.find(kPlantedToken), std::string::npos) << report;
    EXPECT_EQ(report.find("planted-user"), std::string::npos) << report;
}

TEST_F(Diagnose, TheModeWritesTheReportPrintsItAndEnds) {
    char name[] = "program";
    char diagnose[] = "--diagnose";
    char tray[] = "--tray";
    char* none[] = {name, tray, nullptr};
    EXPECT_FALSE(runDiagnoseIfRequested(2, none, nullptr));

    char* asked[] = {name, diagnose, nullptr};
    ::unsetenv("XDG_CACHE_HOME");
    ::testing::internal::CaptureStdout();
    auto status = runDiagnoseIfRequested(2, asked, [] { return std::vector<ReportLine>{{"web view", "none"}}; });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, std::optional<int>(0));
    const std::string written = test::readFile(home / ".cache" / "tolvera-reforged-companion" / "diagnose-report.txt");
    EXPECT_EQ(printed, written);
    EXPECT_EQ(fields(written)["web view"], "none");
    EXPECT_EQ(written.find(kPlantedToken), std::string::npos);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// The account's name outside the home folder: Documents on a network share's mount under the
// name, the home folder's Documents a link to a disk folder named after the user.
TEST_F(Diagnose, TheAccountNameIsMaskedWhereverItStands) {
    ScopedEnv user("USER", kAccount), logname("LOGNAME", kAccount);
    const fs::path share = root.path() / "server" / "users" / kAccount / "Documents";
    const fs::path disk = root.path() / "D" / kAccount / "문서";
    fs::create_directories(share / "Warcraft III");
    fs::create_directories(disk);
    fs::remove(home / "Documents");
    fs::create_directory_symlink(disk, home / "Documents");
    test::writeFile(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + share.string() + "\"\n");

    const std::string report = diagnoseReport(Context::background(), {{"web view", "/opt/" + std::string(kAccount) + "/webkit"}});
    EXPECT_EQ(report.find(kAccount), std::string::npos) << report;
    EXPECT_EQ(report.find("홍길동"), std::string::npos) << report;
    auto f = fields(report);
    const std::string masked = (root.path() / "server" / "users").string() + "/$USER/Documents";
    EXPECT_EQ(f["desktop's Documents"], masked + " (holds Warcraft III)");
    EXPECT_NE(f["home folder's Documents"].find("(a link to " + (root.path() / "D").string() + "/$USER/문서)"),
              std::string::npos)
        << f["home folder's Documents"];
    EXPECT_EQ(f["web view"], "/opt/$USER/webkit");
}

// Names too short to mask anywhere are masked as whole folder names only.
TEST_F(Diagnose, AShortNameIsMaskedOnlyAsAFolderName) {
    ScopedEnv user("USER", "jo"), logname("LOGNAME", "jo");
    auto f = fields(diagnoseReport(Context::background(), {{"web view", "/srv/jo/joined/jo"}}));
    EXPECT_EQ(f["web view"], "/srv/$USER/joined/$USER");
}

// Written from a shortcut's start, a report that cannot be written is told, with the reason and
// where it should have been.
TEST_F(Diagnose, AReportThatCannotBeWrittenIsTold) {
    char name[] = "program";
    char diagnose[] = "--diagnose";
    char* asked[] = {name, diagnose, nullptr};
    const fs::path cache = root.path() / "cache";
    ScopedEnv cacheHome("XDG_CACHE_HOME", cache.string());
    // A folder where the report goes: the rename onto it fails, whatever rights the test has.
    const fs::path file = cache / "tolvera-reforged-companion" / "diagnose-report.txt";
    fs::create_directories(file / "inside");
    std::vector<std::string> told;
    ::testing::internal::CaptureStdout();
    auto status = runDiagnoseIfRequested(2, asked, nullptr, [&](const std::string& text) { told.push_back(text); });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, std::optional<int>(EXIT_FAILURE));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].starts_with(std::string(kDiagnoseWriteFailed) + "\n")) << told[0];
    EXPECT_TRUE(told[0].ends_with("\n" + file.string())) << told[0];
    EXPECT_GT(told[0].size(), std::string(kDiagnoseWriteFailed).size() + file.string().size() + 2) << "no reason given";
}

// The watcher's records, newest first, each with what support needs and no account name.
TEST_F(Diagnose, ListsTheCrashRecords) {
    ScopedEnv user("USER", kAccount), logname("LOGNAME", kAccount);
    const fs::path cache = root.path() / "cache";
    ScopedEnv cacheHome("XDG_CACHE_HOME", cache.string());
    EXPECT_EQ(fields(diagnoseReport(Context::background(), {}))["crash records"], "0");

    const fs::path crashes = cache / "tolvera-reforged-companion" / kCrashFolderName;
    fs::create_directories(crashes);
    ASSERT_TRUE(writeCrashRecord(crashes, {.time = "2027-01-05T04:10:00.000Z", .version = "1.0.0", .cause = "signal 11"}));
    ASSERT_TRUE(writeCrashRecord(crashes, {.time = "2027-01-05T04:12:00.000Z",
                                           .version = "1.0.1",
                                           .cause = "0xC0000005",
                                           .address = "0x00007FF6A1B2C3D4",
                                           .module = "C:\\Users\\" + std::string(kAccount) + "\\overlay.dll",
                                           .offset = "0x1234",
                                           .dump = "crash-20270105041200000.dmp",
                                           .gaveUp = true}));
    auto f = fields(diagnoseReport(Context::background(), {}));
    EXPECT_EQ(f["crash records"], "2");
    EXPECT_EQ(f["crash 1"], "2027-01-05T04:12:00.000Z, version 1.0.1, 0xC0000005 at 0x00007FF6A1B2C3D4, "
                            "C:\\Users\\$USER\\overlay.dll+0x1234, dump crash-20270105041200000.dmp, not started again");
    EXPECT_EQ(f["crash 2"], "2027-01-05T04:10:00.000Z, version 1.0.0, signal 11");
}

}  // namespace
}  // namespace tolvera
