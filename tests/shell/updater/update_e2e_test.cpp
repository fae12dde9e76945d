#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/settings.hpp"
#include "support/update_test_support.hpp"

namespace tolvera {
namespace {

using test::readFile;

// The stand-in for the program (the companion, the release source and the updater without a
// window) runs from a temporary installation against the in-process dev service; the helper
// and the new version are real processes started by it.
class UpdateEndToEnd : public ::testing::Test {
protected:
    // Declaration order matters: svc, exe and log are initialised from the members above them.
    test::ServiceFixture fixture;
    dev::DevService& svc = fixture.service();
    test::TempDir installDir, reports;
    std::filesystem::path exe = installDir.path() / "TolveraReforgedCompanion";
    std::filesystem::path log = reports.path() / "log";
    std::string oldProgram, newProgram;
    std::vector<pid_t> toStop;

    void SetUp() override {
        std::filesystem::copy_file(TOLVERA_UPDATE_APP, exe);
        oldProgram = readFile(exe);
        newProgram = readFile(TOLVERA_UPDATE_APP_NEXT);
        ASSERT_NE(oldProgram, newProgram);
        ASSERT_TRUE(svc.feature<dev::ReleaseCatalog>().publishFile(kLinuxChannel, "0.2.0", TOLVERA_UPDATE_APP_NEXT));
    }
    void TearDown() override {
        for (pid_t pid : toStop) test::stopProcess(pid);
    }
    pid_t start() {
        return test::spawnProcess(exe, {},
                                  {"TOLVERA_TEST_ORIGIN=" + svc.origin(), "TOLVERA_TEST_REPORT=" + reports.path().string()},
                                  log);
    }
    std::filesystem::path reportOf(pid_t pid, const char* kind) {
        return reports.path() / (std::to_string(pid) + kind);
    }
    std::optional<nlohmann::json> resultOf(pid_t pid) {
        auto file = reportOf(pid, ".result");
        if (!test::eventually([&] { return std::filesystem::exists(file); }, std::chrono::seconds(60))) return std::nullopt;
        return nlohmann::json::parse(readFile(file));
    }
    std::vector<pid_t> startedOtherThan(pid_t pid) {
        std::vector<pid_t> pids;
        for (auto& e : std::filesystem::directory_iterator(reports.path())) {
            if (e.path().extension() != ".started") continue;
            pid_t p = std::stoi(e.path().stem().string());
            if (p != pid) pids.push_back(p);
        }
        return pids;
    }
    std::set<std::string> installFiles() {
        std::set<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(installDir.path())) names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(UpdateEndToEnd, InstallsANewerReleaseAndRestartsIntoIt) {
    pid_t old = start();
    ASSERT_GT(old, 0);
    // The old version checks, downloads, verifies, stages, asks for the restart and ends.
    EXPECT_EQ(test::waitExit(old, std::chrono::seconds(90)), 0) << readFile(log);
    auto result = resultOf(old);
    ASSERT_TRUE(result) << readFile(log);
    const auto size = static_cast<std::int64_t>(newProgram.size());
    EXPECT_EQ((*result)["error"], "");
    EXPECT_EQ((*result)["version"], settings::kVersion);
    EXPECT_EQ((*result)["updateVersion"], "0.2.0");
    EXPECT_EQ((*result)["phase"], "restarting");
    EXPECT_EQ((*result)["phases"], (nlohmann::json{"downloading", "verifying", "installing"}));
    EXPECT_EQ((*result)["downloaded"], size);
    EXPECT_EQ((*result)["total"], size);
    EXPECT_TRUE((*result)["quit"].get<bool>());
    auto progress = (*result)["progress"];
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (nlohmann::json{0, size}));
    EXPECT_EQ(progress.back(), (nlohmann::json{size, size}));

    // The helper swaps the file in and starts the new version, which finds itself the latest.
    ASSERT_TRUE(test::eventually([&] { return !startedOtherThan(old).empty(); }, std::chrono::seconds(30)))
        << readFile(log);
    pid_t next = startedOtherThan(old).front();
    toStop.push_back(next);
    EXPECT_EQ(readFile(reportOf(next, ".started")), "0.2.0");
    auto nextResult = resultOf(next);
    ASSERT_TRUE(nextResult) << readFile(log);
    EXPECT_EQ((*nextResult)["phase"], "latest");
    EXPECT_EQ((*nextResult)["error"], "");

    EXPECT_EQ(readFile(exe), newProgram);
    EXPECT_EQ(installFiles(), std::set<std::string>{"TolveraReforgedCompanion"});
    EXPECT_EQ(startedOtherThan(old).size(), 1u);
}

TEST_F(UpdateEndToEnd, ATamperedReleaseLeavesTheInstallationAsItWas) {
    std::string tampered = newProgram;
    // Flipping one bit keeps the length, so the size still matches and the digest has to catch the
    // change.
    tampered[tampered.size() / 2] ^= 0x01;
    svc.script("GET", std::string(kReleasesPath) + "TolveraReforgedCompanion-0.2.0-linux-amd64",
               {200, tampered, "application/octet-stream"});
    pid_t old = start();
    ASSERT_GT(old, 0);
    auto result = resultOf(old);
    ASSERT_TRUE(result) << readFile(log);
    EXPECT_EQ((*result)["phase"], "error");
    EXPECT_EQ((*result)["update"], "업데이트 검증/설치 실패 · 기존 버전 유지");
    EXPECT_EQ((*result)["error"], "update digest mismatch");
    EXPECT_TRUE((*result)["pending"].get<bool>());
    EXPECT_FALSE((*result)["quit"].get<bool>());

    // The old version keeps running until it is asked to stop; nothing else was started.
    ::kill(old, SIGTERM);
    // The program blocks SIGTERM and collects it with sigwait, so it ends normally with 0 even if
    // the signal comes early.
    EXPECT_EQ(test::waitExit(old, std::chrono::seconds(30)), 0);
    EXPECT_TRUE(startedOtherThan(old).empty());
    EXPECT_EQ(readFile(exe), oldProgram);
    EXPECT_EQ(installFiles(), std::set<std::string>{"TolveraReforgedCompanion"});
}

}  // namespace
}  // namespace tolvera
