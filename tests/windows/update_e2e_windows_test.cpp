// The update end to end under Wine with real processes: a stand-in for the program (the real
// companion, release source and Windows updater, no window) runs from a temporary installation
// against the dev service; it checks, downloads with progress, verifies, stages and restarts; its
// helper runs from a copy beside it, waits for it to end, swaps the file in and starts the new
// version.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/settings.hpp"
#include "update_e2e_support.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class UpdateEndToEndWindows : public ::testing::Test {
protected:
    std::optional<std::string> origin = wintest::devServiceOrigin();
    wintest::TempFolder installDir, reports, work;
    fs::path exe = installDir.path() / "TolveraReforgedCompanion.exe";
    fs::path log = work.path() / "log.txt";
    fs::path published = work.path() / "TolveraReforgedCompanion-0.2.0-windows-amd64.exe";
    std::string oldProgram, newProgram;
    std::vector<std::unique_ptr<wintest::Process>> started;
    std::vector<DWORD> others;  // processes started by the helper, not by this test

    void SetUp() override {
        if (!origin) GTEST_SKIP() << wintest::kNoDevService;
        if (!wintest::hostPath(published)) GTEST_SKIP() << "needs Wine: the dev service reads the release from this file system";
        ASSERT_TRUE(fs::copy_file(wintest::binaryFolder() / "update_test_app_current.exe", exe));
        fs::copy_file(wintest::binaryFolder() / "update_test_app_next.exe", published);
        oldProgram = readAll(exe);
        newProgram = readAll(published);
        ASSERT_NE(oldProgram, newProgram);
        ASSERT_EQ(publish("0.2.0"), 204);
    }
    void TearDown() override {
        for (DWORD pid : others) stopStarted(pid);
        // The dev service serves the whole Windows step: this build's version is current again.
        if (origin) {
            EXPECT_EQ(publish(settings::kVersion), 204);
        }
    }
    long publish(const std::string& version) { return wintest::publishRelease(version, published); }
    wintest::Process& start(std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
        started.push_back(wintest::startUpdateTestApp(exe, *origin, reports.path(), log, std::move(env)));
        return *started.back();
    }
    fs::path reportOf(DWORD pid, const char* kind) { return reports.path() / (std::to_string(pid) + kind); }
    std::optional<json> resultOf(DWORD pid) {
        auto file = reportOf(pid, ".result");
        if (!wintest::waitUntil([&] { return fs::exists(file); }, 90s)) return std::nullopt;
        return json::parse(readAll(file), nullptr, false);
    }
    std::vector<DWORD> startedOtherThan(DWORD pid) { return wintest::startedOtherThan(reports.path(), pid); }
    std::set<std::string> installFiles() {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(installDir.path())) names.insert(wintest::utf8(e.path().filename()));
        return names;
    }
    std::optional<DWORD> stopStarted(DWORD pid) { return wintest::stopUpdateTestApp(pid); }
};

TEST_F(UpdateEndToEndWindows, InstallsANewerReleaseThroughTheHelperAndRestartsIntoIt) {
    // Copied from a read-only medium, say: the helper replaces it all the same.
    ASSERT_TRUE(SetFileAttributesW(exe.c_str(), FILE_ATTRIBUTE_READONLY));
    // Only the helper writes what it loaded; its environment is the old version's.
    const fs::path helperModules = work.path() / "helper-modules.txt";
    auto& old = start({{L"TOLVERA_TEST_LOADED_MODULES", helperModules.wstring()}});
    // The old version checks, downloads, verifies, stages, starts its helper and ends.
    ASSERT_EQ(old.wait(120s), std::optional<DWORD>(0)) << readAll(log);
    auto result = resultOf(old.pid());
    ASSERT_TRUE(result && result->is_object()) << readAll(log);
    const auto size = static_cast<std::int64_t>(newProgram.size());
    EXPECT_EQ((*result)["error"], "");
    EXPECT_EQ((*result)["version"], settings::kVersion);
    EXPECT_EQ((*result)["updateVersion"], "0.2.0");
    EXPECT_EQ((*result)["phase"], "restarting");
    EXPECT_EQ((*result)["phases"], (json{"downloading", "verifying", "installing"}));
    EXPECT_EQ((*result)["downloaded"], size);
    EXPECT_EQ((*result)["total"], size);
    EXPECT_TRUE((*result)["quit"].get<bool>());
    auto progress = (*result)["progress"];
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), (json{0, size}));
    EXPECT_EQ(progress.back(), (json{size, size}));

    // The helper, from its copy, waits for the old version's end, swaps the file in and starts the
    // new version, which finds itself the latest.
    ASSERT_TRUE(wintest::waitUntil([&] { return !startedOtherThan(old.pid()).empty(); }, 60s)) << readAll(log);
    others = startedOtherThan(old.pid());
    ASSERT_EQ(others.size(), 1u);
    DWORD next = others.front();
    EXPECT_EQ(readAll(reportOf(next, ".started")), "0.2.0");
    auto nextResult = resultOf(next);
    ASSERT_TRUE(nextResult && nextResult->is_object()) << readAll(log);
    EXPECT_EQ((*nextResult)["phase"], "latest");
    EXPECT_EQ((*nextResult)["error"], "");
    EXPECT_EQ(readAll(exe), newProgram);
    EXPECT_EQ(stopStarted(next), std::optional<DWORD>(0));
    others.clear();

    // The helper hashed, swapped and started with kernel32 alone: none of the libraries of the
    // companion or its window was loaded.
    ASSERT_TRUE(wintest::waitUntil([&] { return fs::exists(helperModules); }, 60s));
    auto loaded = wintest::reportedModules(helperModules);
    ASSERT_TRUE(loaded.contains("kernel32.dll")) << testing::PrintToString(loaded);
    for (const char* library : wintest::kCompanionOnlyLibraries) {
        EXPECT_FALSE(loaded.contains(library)) << library << " in " << testing::PrintToString(loaded);
    }

    // Windows cannot delete a running image: the helper's copy may outlive the helper's start of
    // the new version, but the next start removes it. Nothing else is left.
    auto& again = start();
    ASSERT_TRUE(resultOf(again.pid())) << readAll(log);
    EXPECT_EQ(stopStarted(again.pid()), std::optional<DWORD>(0));
    EXPECT_EQ(installFiles(), std::set<std::string>{"TolveraReforgedCompanion.exe"});
}

// A scanner on the files and a program slow to end: the staging waits for the scanner to let go
// of an old staged release, the helper waits on past its limit (here one second; the program's is
// two minutes) for the program's end, its swap waits for the scanner to let go of the program's
// file, and the new version starts.
TEST_F(UpdateEndToEndWindows, AScannerOnTheFilesAndASlowEndAreWaitedOutAndTheNewVersionStarts) {
    const auto staged = installDir.path() / ".TolveraReforgedCompanion.exe.staged";
    std::ofstream(staged, std::ios::binary) << "an older release";
    wintest::HeldFile stagedScanner(staged, 4000ms);
    ASSERT_TRUE(stagedScanner.held());
    started.push_back(wintest::startUpdateTestApp(
        exe, *origin, reports.path(), log, {{L"TOLVERA_TEST_HELPER_WAIT_MS", L"1000"}, {L"TOLVERA_TEST_LINGER_MS", L"3000"}}));
    auto& old = *started.back();
    auto result = resultOf(old.pid());
    ASSERT_TRUE(result && result->is_object()) << readAll(log);
    EXPECT_EQ((*result)["error"], "");
    EXPECT_EQ((*result)["phase"], "restarting");

    // The program takes three seconds to end; a scanner opens its file meanwhile and keeps it
    // until well after that end.
    wintest::HeldFile scanner(exe, 6000ms);
    ASSERT_TRUE(scanner.held());
    ASSERT_EQ(old.wait(30s), std::optional<DWORD>(0)) << readAll(log);
    ASSERT_TRUE(wintest::waitUntil([&] { return !startedOtherThan(old.pid()).empty(); }, 60s)) << readAll(log);
    others = startedOtherThan(old.pid());
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(readAll(reportOf(others.front(), ".started")), "0.2.0") << readAll(log);
    EXPECT_EQ(readAll(exe), newProgram);
}

TEST_F(UpdateEndToEndWindows, ATamperedReleaseLeavesTheOldExecutableByteIdentical) {
    // Signed over the published bytes; one bit of the file changes afterwards, and the dev service
    // serves the file as it is on disk.
    {
        std::fstream f(published, std::ios::binary | std::ios::in | std::ios::out);
        f.seekg(static_cast<std::streamoff>(newProgram.size() / 2));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(newProgram.size() / 2));
        f.put(static_cast<char>(c ^ 0x01));
    }
    auto& old = start();
    auto result = resultOf(old.pid());
    ASSERT_TRUE(result && result->is_object()) << readAll(log);
    EXPECT_EQ((*result)["phase"], "error");
    EXPECT_EQ((*result)["update"], "업데이트 검증/설치 실패 · 기존 버전 유지");
    EXPECT_EQ((*result)["error"], "update digest mismatch");
    EXPECT_TRUE((*result)["pending"].get<bool>());
    EXPECT_FALSE((*result)["quit"].get<bool>());

    // The old version keeps running until it is asked to stop; nothing else was started.
    EXPECT_EQ(stopStarted(old.pid()), std::optional<DWORD>(0));
    EXPECT_TRUE(startedOtherThan(old.pid()).empty());
    EXPECT_EQ(readAll(exe), oldProgram);
    EXPECT_EQ(installFiles(), std::set<std::string>{"TolveraReforgedCompanion.exe"});
}

}  // namespace
}  // namespace tolvera
