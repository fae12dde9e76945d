#include <gtest/gtest.h>

#include <fstream>

#include "base/settings.hpp"
#include "support/update_test_support.hpp"

namespace tolvera {
namespace {

using test::FakeInstall;
using test::readFile;
using test::releaseBytes;

class ShellUpdaterTest : public ::testing::Test {
protected:
    test::ServiceFixture fixture;
    dev::DevService& svc = fixture.service();
    FakeInstall install;
    ContextPtr ctx = Context::background();
    ShellUpdater updater;
    std::vector<std::string> events;
    int quits = 0;
    std::string content = releaseBytes(200'000);
    std::string filePath = std::string(kReleasesPath) + "TolveraReforgedCompanion-0.2.0-linux-amd64";

    UpdaterOptions options(Bytes key = buildTrustKey()) {
        UpdaterOptions o;
        o.currentVersion = settings::kVersion;
        o.providers = {std::make_shared<releaseProvider>(buildTrustKey(), UpdateProgress{})};
        o.publicKey = std::move(key);
        o.quit = [this] { ++quits; };
        o.executable = install.exe;
        return o;
    }
    void SetUp() override {
        ASSERT_TRUE(svc.feature<dev::ReleaseCatalog>().publish(kLinuxChannel, "0.2.0", content));
    }
    void init(Bytes key = buildTrustKey()) {
        auto ok = updater.Init(options(std::move(key)));
        ASSERT_TRUE(ok) << ok.error().text;
        updater.on(UpdaterEvent::Verifying, [this] { events.push_back("verifying"); });
        updater.on(UpdaterEvent::Installing, [this] { events.push_back("installing"); });
    }
};

TEST_F(ShellUpdaterTest, InitRefusesWhatItDoesNotDo) {
    struct Case {
        const char* name;
        std::function<void(UpdaterOptions&)> change;
    };
    const Case cases[] = {
        {"no provider", [](UpdaterOptions& o) { o.providers.clear(); }},
        {"two providers", [](UpdaterOptions& o) { o.providers.push_back(o.providers.front()); }},
        {"short key", [](UpdaterOptions& o) { o.publicKey.pop_back(); }},
        {"periodic check", [](UpdaterOptions& o) { o.checkIntervalSeconds = 3600; }},
        {"a channel", [](UpdaterOptions& o) { o.channel = "beta"; }},
        {"a window", [](UpdaterOptions& o) { o.showWindow = true; }},
        {"no version", [](UpdaterOptions& o) { o.currentVersion.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellUpdater u;
        auto o = options();
        c.change(o);
        EXPECT_FALSE(u.Init(std::move(o)));
    }
}

TEST_F(ShellUpdaterTest, ChecksForThisPlatformAndNamesTheProviderInErrors) {
    init();
    auto found = updater.Check(ctx);
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->provider, "tolvera-signed");
    EXPECT_EQ((*found)->version, "0.2.0");

    svc.script("GET", kLinuxChannel.manifestPath, {500, ""});
    auto failed = updater.Check(ctx);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "tolvera-signed: release server HTTP 500");
    // A failed check forgets the release it found before.
    auto install = updater.DownloadAndInstall(ctx);
    ASSERT_FALSE(install);
}

TEST_F(ShellUpdaterTest, StagesAVerifiedReleaseNextToTheExecutable) {
    init();
    ASSERT_TRUE(updater.Check(ctx));
    auto done = updater.DownloadAndInstall(ctx);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(events, (std::vector<std::string>{"verifying", "installing"}));
    EXPECT_EQ(readFile(updater.stagedPath()), content);
    EXPECT_EQ(updater.stagedPath().parent_path(), install.exe.parent_path());
    EXPECT_EQ(std::filesystem::status(updater.stagedPath()).permissions(),
              std::filesystem::status(install.exe).permissions());
    // The running program is untouched and no download file is left behind.
    EXPECT_EQ(readFile(install.exe), install.original);
    EXPECT_EQ(install.files(), (std::set<std::string>{"companion", updater.stagedPath().filename().string()}));
    EXPECT_EQ(quits, 0);
}

// Every failure leaves the folder as it was (an earlier staged release is dropped too) and fires
// no event after the failure.
TEST_F(ShellUpdaterTest, FailuresStageNothing) {
    struct Case {
        const char* name;
        std::optional<dev::ScriptedAnswer> file;
        bool otherUpdaterKey;
        std::string error;
        std::vector<std::string> events;
    };
    std::string swapped = content;
    swapped[1234] ^= 0x40;
    const Case cases[] = {
        {"bytes differ from the signed digest", dev::ScriptedAnswer{200, swapped}, false, "update digest mismatch",
         {"verifying"}},
        {"signature not by the updater's key", std::nullopt, true, "update signature invalid", {"verifying"}},
        {"download rejected", dev::ScriptedAnswer{404, ""}, false, "download rejected", {}},
        {"body cut short", dev::ScriptedAnswer{200, content, "application/octet-stream", {}, "", true}, false, "", {}},
        {"body one byte long", dev::ScriptedAnswer{200, content + "!"}, false, "download size mismatch", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstall fresh;
        ShellUpdater u;
        auto o = options(c.otherUpdaterKey ? Bytes(32, 7) : buildTrustKey());
        o.executable = fresh.exe;
        ASSERT_TRUE(u.Init(std::move(o)));
        std::vector<std::string> seen;
        u.on(UpdaterEvent::Verifying, [&] { seen.push_back("verifying"); });
        u.on(UpdaterEvent::Installing, [&] { seen.push_back("installing"); });
        // A release staged by an earlier run must not survive a failed one.
        test::writeFile(u.stagedPath(), "an older staged release");

        svc.clearScripts();
        if (c.file) svc.script("GET", filePath, *c.file);
        ASSERT_TRUE(u.Check(ctx));
        auto r = u.DownloadAndInstall(ctx);
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().text, c.error);
        }
        EXPECT_EQ(seen, c.events);
        EXPECT_EQ(fresh.files(), std::set<std::string>{"companion"});
        EXPECT_EQ(readFile(fresh.exe), fresh.original);
        EXPECT_FALSE(u.Restart(ctx));
        EXPECT_EQ(quits, 0);
    }
}

TEST_F(ShellUpdaterTest, NothingToInstallOrRestartWithoutARelease) {
    init();
    EXPECT_FALSE(updater.DownloadAndInstall(ctx));
    ASSERT_TRUE(svc.feature<dev::ReleaseCatalog>().publish(kLinuxChannel, settings::kVersion, content));
    auto none = updater.Check(ctx);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(updater.DownloadAndInstall(ctx));
    auto restart = updater.Restart(ctx);
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().text, "no update staged");
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(events.empty());
}

// Once its helper has been started, the staged file is the helper's: a later run may find the same
// release staged already, but never replaces or removes the file under it.
TEST_F(ShellUpdaterTest, AStartedHelperKeepsItsStagedFile) {
    init();
    ASSERT_TRUE(updater.Check(ctx));
    ASSERT_TRUE(updater.DownloadAndInstall(ctx));
    ASSERT_TRUE(updater.Restart(ctx));
    ASSERT_EQ(quits, 1);
    const auto downloads = [&] { return svc.requestsTo(filePath).size(); };
    const auto before = downloads();

    ASSERT_TRUE(updater.Check(ctx));
    auto same = updater.DownloadAndInstall(ctx);
    ASSERT_TRUE(same) << same.error().text;
    EXPECT_EQ(downloads(), before);
    EXPECT_EQ(readFile(updater.stagedPath()), content);

    ASSERT_TRUE(svc.feature<dev::ReleaseCatalog>().publish(kLinuxChannel, "0.3.0", releaseBytes(120'000, 9)));
    auto found = updater.Check(ctx);
    ASSERT_TRUE(found && *found);
    ASSERT_EQ((*found)->version, "0.3.0");
    auto other = updater.DownloadAndInstall(ctx);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "another update is waiting for the restart");
    EXPECT_EQ(readFile(updater.stagedPath()), content);
    EXPECT_EQ(install.files(), (std::set<std::string>{"companion", updater.stagedPath().filename().string()}));
}

// ---- the helper, as a real process ----

// The helper is the program's own executable; these run a copy of the end-to-end test's stand-in
// for the program in a temporary installation. It reports its start in `reports`.
class UpdaterHelper : public ::testing::Test {
protected:
    test::TempDir dir, reports;
    std::filesystem::path exe = dir.path() / "companion";
    std::filesystem::path staged = dir.path() / ".companion.staged";
    std::filesystem::path marker = dir.path() / "started";
    std::filesystem::path log = reports.path() / "log";
    std::string program;
    // The staged "new version" is a script that leaves a marker when it starts.
    std::string next = "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n";
    // The stand-in's update check fails at once against a port nobody listens on.
    std::vector<std::string> env = {"TOLVERA_TEST_ORIGIN=http://127.0.0.1:1",
                                    "TOLVERA_TEST_REPORT=" + reports.path().string()};

    void SetUp() override {
        std::filesystem::copy_file(TOLVERA_UPDATE_APP, exe);
        program = readFile(exe);
        test::writeFile(staged, next);
        ::chmod(staged.c_str(), 0755);
    }
    std::string digestOf(const std::string& s) { return hexLower(sha256(s)); }
    std::optional<int> helper(const std::vector<std::string>& args, bool lifeline) {
        pid_t pid = test::spawnProcess(exe, args, env, log, lifeline);
        return pid > 0 ? test::waitExit(pid, std::chrono::seconds(30)) : std::nullopt;
    }
    // Processes of the stand-in that have reported their start.
    std::vector<pid_t> started() {
        std::vector<pid_t> pids;
        for (auto& e : std::filesystem::directory_iterator(reports.path())) {
            if (e.path().extension() == ".started") pids.push_back(std::stoi(e.path().stem().string()));
        }
        return pids;
    }
};

TEST_F(UpdaterHelper, SwapsInTheStagedFileAndStartsIt) {
    EXPECT_EQ(helper({kUpdaterHelperFlag, digestOf(next)}, true), 0);
    EXPECT_EQ(readFile(exe), next);
    EXPECT_FALSE(std::filesystem::exists(staged));
    // The new version runs (the script writes its marker).
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); }, std::chrono::seconds(10)));
}

// Whatever the helper is asked, it never moves anything but this installation's staged file
// onto this installation's executable, and only with the digest it was given.
TEST_F(UpdaterHelper, RefusesEverythingElse) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool lifeline;
        int status;
    };
    const std::string good = digestOf(next);
    const Case cases[] = {
        {"no lifeline from an updater", {kUpdaterHelperFlag, good}, false, 2},
        {"digest not hex", {kUpdaterHelperFlag, std::string(64, 'z')}, true, 2},
        {"short digest", {kUpdaterHelperFlag, good.substr(2)}, true, 2},
        {"extra path argument", {kUpdaterHelperFlag, good, "/tmp/elsewhere"}, true, 2},
        {"missing digest", {kUpdaterHelperFlag}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(helper(c.args, c.lifeline), c.status);
        EXPECT_EQ(readFile(exe), program);
        EXPECT_EQ(readFile(staged), next);
    }
    EXPECT_TRUE(started().empty());
}

TEST_F(UpdaterHelper, AStagedFileChangedAfterVerificationIsDroppedAndTheOldVersionRunsAgain) {
    const std::string digest = digestOf(next);
    test::writeFile(staged, next + "# appended after staging\n");
    EXPECT_EQ(helper({kUpdaterHelperFlag, digest}, true), 1);
    EXPECT_EQ(readFile(exe), program);
    EXPECT_FALSE(std::filesystem::exists(staged));
    // The user gets the old version back.
    ASSERT_TRUE(test::eventually([&] { return started().size() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(marker));
    test::stopProcess(started().front());
}

// Whether process `pid` has `file` open.
bool hasOpen(pid_t pid, const std::filesystem::path& file) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
}

// The staged name is shared with every update run: a file put there while the helper hashes the
// staged one is not what the helper installs, nor does it start it.
TEST_F(UpdaterHelper, AFileSwappedInWhileTheHelperHashesIsNotInstalled) {
    // Large enough (sparse, no disk) that the helper is still hashing when the swap comes.
    test::writeFile(staged, next + "exit 0\n");
    std::filesystem::resize_file(staged, 512u << 20);
    Sha256 sha;
    {
        std::ifstream in(staged, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    const std::string digest = hexLower(sha.finish());
    const auto intruder = dir.path() / "intruder";
    test::writeFile(intruder, "#!/bin/sh\necho intruder > \"$(dirname \"$0\")/intruded\"\n");
    ::chmod(intruder.c_str(), 0755);

    pid_t pid = test::spawnProcess(exe, {kUpdaterHelperFlag, digest}, env, log, true);
    ASSERT_GT(pid, 0);
    auto until = Context::withTimeout(Context::background(), std::chrono::seconds(30));
    while (!hasOpen(pid, staged) && !until->done()) until->waitFor(std::chrono::milliseconds(1));
    const bool sawHashing = !until->done();
    std::filesystem::rename(intruder, staged);
    auto status = test::waitExit(pid, std::chrono::seconds(60));

    ASSERT_TRUE(sawHashing) << "the helper never opened the staged file";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile(exe), program);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "intruded"));
    // The user gets the old version back.
    ASSERT_TRUE(test::eventually([&] { return started().size() == 1; }, std::chrono::seconds(10)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "intruded"));
    test::stopProcess(started().front());
}

TEST(UpdaterHelperMode, OtherCommandLinesAreNotTheHelper) {
    std::string a0 = "prog", a1 = "--probe-game-maps", a2 = "123";
    char* none[] = {a0.data(), nullptr};
    char* probe[] = {a0.data(), a1.data(), a2.data(), nullptr};
    EXPECT_FALSE(runUpdaterHelperIfRequested(1, none));
    EXPECT_FALSE(runUpdaterHelperIfRequested(3, probe));
}

}  // namespace
}  // namespace tolvera
