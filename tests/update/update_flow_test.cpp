#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/supervision.hpp"
#include "ardenix/ardenix_bridge.hpp"
#include "base/settings.hpp"
#include "bridge/file_bridge.hpp"
#include "core/app_shell.hpp"
#include "core/companion.hpp"
#include "support/ardenix_test_support.hpp"
#include "support/bridge_test_support.hpp"
#include "support/update_test_support.hpp"
#include "update/update_flow.hpp"

namespace tolvera {
namespace {

using test::readFile;

class CountingShell : public AppShell {
public:
    std::atomic<int> quits{0};
    std::function<void()> onQuit;
    void quit() override {
        if (onQuit) onQuit();
        ++quits;
    }
    Status openBrowser(const std::string&) override { return {}; }
};

class UpdateFlow : public ::testing::Test {
protected:
    test::ServiceFixture fixture;
    dev::DevService& svc = fixture.service();
    test::FakeInstall install;
    std::shared_ptr<Companion> c = newCompanion();
    CountingShell shell;
    ShellUpdater updater;
    std::string content = test::releaseBytes(150'000);
    const std::string filePath = std::string(kReleasesPath) + "TolveraReforgedCompanion-0.2.0-linux-amd64";

    void SetUp() override {
        UpdaterOptions o;
        o.currentVersion = settings::kVersion;
        std::weak_ptr<Companion> weak = c;
        o.providers = {std::make_shared<releaseProvider>(buildTrustKey(), [weak](std::int64_t d, std::int64_t t) {
            if (auto comp = weak.lock()) comp->updateProgress(d, t);
        })};
        o.publicKey = buildTrustKey();
        o.quit = [this] { shell.quit(); };
        o.executable = install.exe;
        ASSERT_TRUE(updater.Init(std::move(o)));
        listenForUpdateEvents(updater, c);
        c->app = &shell;
        c->updater = &updater;
        // Signed in, so the credentials gate shows the update gate alone.
        c->token = "account-token";
        c->state.User = std::make_shared<const User>(User{"nick", "acc", "Nick"});
    }
    void TearDown() override {
        c->stop();
        c->joinTasks();
    }
    void publishNewer() { ASSERT_TRUE(svc.feature<dev::ReleaseCatalog>().publish(kLinuxChannel, "0.2.0", content)); }
    void withdraw() {
        ASSERT_TRUE(svc.feature<dev::ReleaseCatalog>().publish(kLinuxChannel, settings::kVersion, "current"));
    }
    std::string gate() {
        auto t = c->credentials();
        return t ? "open" : t.error().text;
    }
};

TEST_F(UpdateFlow, ALatestCheckOpensTheGate) {
    EXPECT_EQ(c->Snapshot().Update, "업데이트 확인 대기");
    EXPECT_EQ(gate(), "업데이트 확인 또는 설치가 필요합니다");

    ASSERT_TRUE(CheckUpdates(*c));
    State s = c->Snapshot();
    EXPECT_EQ(s.UpdatePhase, "latest");
    EXPECT_EQ(s.Update, "최신 버전입니다");
    EXPECT_TRUE(s.UpdateChecked);
    EXPECT_FALSE(s.UpdatePending);
    EXPECT_EQ(s.UpdateVersion, "");
    EXPECT_EQ(gate(), "open");
    EXPECT_EQ(shell.quits, 0);
}

TEST_F(UpdateFlow, AFailedCheckKeepsTheGateClosedUntilARetrySucceeds) {
    svc.script("GET", kLinuxChannel.manifestPath, {503, ""}, 1);
    auto r = CheckUpdates(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "tolvera-signed: release server HTTP 503");
    State s = c->Snapshot();
    EXPECT_EQ(s.UpdatePhase, "error");
    EXPECT_EQ(s.Update, "업데이트 확인 실패 · 재시도하세요");
    EXPECT_FALSE(s.UpdateChecked);
    EXPECT_EQ(gate(), "업데이트 확인 또는 설치가 필요합니다");

    ASSERT_TRUE(CheckUpdates(*c));
    EXPECT_EQ(c->Snapshot().UpdatePhase, "latest");
    EXPECT_EQ(gate(), "open");
}

TEST_F(UpdateFlow, ANewerReleaseIsDownloadedVerifiedStagedAndRestarted) {
    ASSERT_TRUE(CheckUpdates(*c));
    ASSERT_EQ(gate(), "open");
    publishNewer();

    // What the page would see at each step.
    std::vector<State> seen;
    c->showUpdate = [&] { seen.push_back(c->Snapshot()); };
    updater.on(UpdaterEvent::Verifying, [&] { seen.push_back(c->Snapshot()); });
    updater.on(UpdaterEvent::Installing, [&] { seen.push_back(c->Snapshot()); });
    shell.onQuit = [&] { seen.push_back(c->Snapshot()); };

    auto r = CheckUpdates(*c);
    ASSERT_TRUE(r) << r.error().text;
    const auto size = static_cast<std::int64_t>(content.size());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].UpdatePhase, "downloading");
    EXPECT_EQ(seen[0].Update, "새 버전 다운로드 및 서명 검증 중");
    EXPECT_EQ(seen[0].UpdateVersion, "0.2.0");
    EXPECT_TRUE(seen[0].UpdateChecked);
    EXPECT_TRUE(seen[0].UpdatePending);
    EXPECT_EQ(seen[0].UpdateTotal, size);
    EXPECT_EQ(seen[0].UpdateDownloaded, 0);
    EXPECT_EQ(seen[1].UpdatePhase, "verifying");
    EXPECT_EQ(seen[1].Update, "다운로드 완료 · 파일과 배포 서명을 검증합니다");
    EXPECT_EQ(seen[1].UpdateDownloaded, size);
    EXPECT_EQ(seen[2].UpdatePhase, "installing");
    EXPECT_EQ(seen[2].Update, "검증 완료 · 새 버전을 준비합니다");
    EXPECT_EQ(seen[3].UpdatePhase, "restarting");
    EXPECT_EQ(seen[3].Update, "게임은 계속 실행됩니다 · 보조 프로그램만 다시 시작합니다");

    EXPECT_EQ(shell.quits, 1);
    EXPECT_EQ(readFile(updater.stagedPath()), content);
    EXPECT_EQ(readFile(install.exe), install.original);
    // A found release keeps the gate closed until the restart.
    EXPECT_EQ(gate(), "업데이트 확인 또는 설치가 필요합니다");
}

TEST_F(UpdateFlow, AFailedDownloadKeepsTheReleasePendingUntilItIsWithdrawn) {
    publishNewer();
    svc.script("GET", filePath, {404, ""});
    auto r = CheckUpdates(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "download rejected");
    State s = c->Snapshot();
    EXPECT_EQ(s.UpdatePhase, "error");
    EXPECT_EQ(s.Update, "업데이트 검증/설치 실패 · 기존 버전 유지");
    EXPECT_TRUE(s.UpdatePending);
    EXPECT_TRUE(s.UpdateChecked);
    EXPECT_EQ(s.UpdateVersion, "0.2.0");
    EXPECT_EQ(gate(), "업데이트 확인 또는 설치가 필요합니다");
    EXPECT_EQ(install.files(), std::set<std::string>{"companion"});

    withdraw();
    ASSERT_TRUE(CheckUpdates(*c));
    s = c->Snapshot();
    EXPECT_EQ(s.UpdatePhase, "latest");
    EXPECT_FALSE(s.UpdatePending);
    EXPECT_EQ(s.UpdateVersion, "");
    EXPECT_EQ(s.UpdateDownloaded, 0);
    EXPECT_EQ(s.UpdateTotal, 0);
    EXPECT_EQ(gate(), "open");
    EXPECT_EQ(shell.quits, 0);
}

TEST_F(UpdateFlow, ASecondRunWhileOneRunsChangesNothing) {
    ASSERT_TRUE(CheckUpdates(*c));
    nlohmann::json before = c->Snapshot();
    svc.clearRequests();
    std::unique_lock running(c->updates);
    EXPECT_TRUE(CheckUpdates(*c));
    EXPECT_EQ(nlohmann::json(c->Snapshot()), before);
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(UpdateFlow, StoppingBeforeTheRestartRequestsNone) {
    publishNewer();
    // The program starts shutting down while the release is being staged.
    updater.on(UpdaterEvent::Installing, [&] { c->stop(); });
    auto r = CheckUpdates(*c);
    ASSERT_FALSE(r);
    EXPECT_EQ(c->Snapshot().UpdatePhase, "restarting");
    EXPECT_EQ(shell.quits, 0);
}

TEST_F(UpdateFlow, TheRestartWaitsForTheBridgeRequestInHand) {
    publishNewer();
    std::atomic<bool> answered{false};
    std::atomic<bool> bridgeHeldAtQuit{false};
    shell.onQuit = [&] {
        // Restart runs with bridge work held off.
        bool free = c->bridgeWork.try_lock_shared();
        if (free) c->bridgeWork.unlock_shared();
        bridgeHeldAtQuit = !free;
    };
    std::atomic<bool> holding{false};
    std::thread bridge([&] {
        std::shared_lock work(c->bridgeWork);
        holding = true;
        // A request still in hand when the restart comes due.
        test::eventually([&] { return c->Snapshot().UpdatePhase == "restarting"; }, std::chrono::seconds(30));
        c->ctx->waitFor(std::chrono::milliseconds(1800));
        answered = true;
    });
    ASSERT_TRUE(test::eventually([&] { return holding.load(); }, std::chrono::seconds(5)));
    std::atomic<bool> answeredAtQuit{false};
    auto previous = shell.onQuit;
    shell.onQuit = [&, previous] {
        answeredAtQuit = answered.load();
        previous();
    };
    auto r = CheckUpdates(*c);
    bridge.join();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(shell.quits, 1);
    EXPECT_TRUE(answeredAtQuit);
    EXPECT_TRUE(bridgeHeldAtQuit);
}

TEST_F(UpdateFlow, AFailedRestartIsShownAndTheProgramKeepsRunning) {
    publishNewer();
    // The helper cannot be started from an executable that may not run.
    updater.on(UpdaterEvent::Installing, [&] { ::chmod(install.exe.c_str(), 0644); });
    auto r = CheckUpdates(*c);
    ASSERT_FALSE(r);
    State s = c->Snapshot();
    EXPECT_EQ(s.UpdatePhase, "error");
    EXPECT_EQ(s.Update, "재시작하지 못했습니다 · 다시 시도하세요");
    EXPECT_EQ(shell.quits, 0);
    EXPECT_FALSE(c->ctx->done());
}

// A newer release found by the start-up check restarts the program before either bridge runs:
// the supervision loop ends there, and a request the map already left is neither taken nor
// answered (nor cleared: the next program's loops clear it at their start).
TEST_F(UpdateFlow, ARestartAtTheStartUpCheckEndsTheLoopBeforeAnyBridgeRuns) {
    test::TempDir home;
    test::HomeOverride homeOverride(home.path());
    const auto docs = home.path() / "Documents" / "Warcraft III" / "CustomMapData";
    const std::filesystem::path requests[] = {docs / "TolveraOnlineTestV3" / "request.pld",
                                              docs / kArdenixFolderName / "request.pld"};
    for (const auto& r : requests) std::filesystem::create_directories(r.parent_path());
    test::writeFile(requests[0], "//TAO3|123456789|PING\n");
    test::writeFile(requests[1], test::preloadFile({"//TAC1|123456789|R|1|0|Player"}));
    std::atomic<int> polls{0};
    Supervision loop(*c);
    loop.gameLister = [&](const ContextPtr&) -> Result<std::vector<GameProcess>> {
        ++polls;
        return std::vector<GameProcess>{};
    };
    publishNewer();

    loop.run();  // returns once the loop has ended
    EXPECT_EQ(shell.quits, 1);
    EXPECT_EQ(c->Snapshot().UpdatePhase, "restarting");
    EXPECT_EQ(polls, 0);
    c->joinTasks();
    for (const auto& r : requests) EXPECT_TRUE(std::filesystem::exists(r)) << r;
    EXPECT_TRUE(svc.requestsTo("/v1/ping").empty());
    EXPECT_TRUE(svc.requestsTo(kArdenixSlotsPath).empty());
}

TEST_F(UpdateFlow, WithoutAnUpdaterTheCheckFails) {
    c->updater = nullptr;
    EXPECT_FALSE(CheckUpdates(*c));
    EXPECT_EQ(c->Snapshot().UpdatePhase, "error");
    EXPECT_EQ(gate(), "업데이트 확인 또는 설치가 필요합니다");
}

// A shell that quits as the real ones do: later, on a thread of its own, where the application's
// shutdown runs stop(). The test decides when that thread runs.
class QueuedQuitShell : public AppShell {
public:
    explicit QueuedQuitShell(std::shared_ptr<Companion> c) : c_(std::move(c)) {}
    ~QueuedQuitShell() override {
        release();
        if (thread_.joinable()) thread_.join();
    }
    void quit() override {
        ++quits;
        thread_ = std::thread([this] {
            go_->wait();
            c_->stop();
        });
    }
    Status openBrowser(const std::string&) override { return {}; }
    void release() { go_->cancel(); }
    std::atomic<int> quits{0};

private:
    std::shared_ptr<Companion> c_;
    ContextPtr go_ = Context::background();
    std::thread thread_;
};

// Both bridges busy with slow requests when a restart comes due: the restart still gets its turn
// (readers that keep overlapping must not hold it off), and once it has succeeded no bridge
// claims another request, although the quit it asked for has not run yet.
TEST(RestartWithBusyBridges, GetsItsTurnAndNoRequestStartsAfterIt) {
    test::BridgeWorld world;
    auto& c = world.companion;
    world.edit([&](State& s) {
        s.Release = std::make_shared<const MapRelease>(MapRelease{world.mapHash, kArdenixReleaseId, "Ardenix", "1.4.1", 10});
    });
    test::FakeInstall install;
    ShellUpdater updater;
    QueuedQuitShell shell(c);
    UpdaterOptions o;
    o.currentVersion = settings::kVersion;
    o.providers = {std::make_shared<releaseProvider>(buildTrustKey(), UpdateProgress{})};
    o.publicKey = buildTrustKey();
    o.quit = [&] { shell.quit(); };
    o.executable = install.exe;
    ASSERT_TRUE(updater.Init(std::move(o)));
    c->app = &shell;
    c->updater = &updater;
    ASSERT_TRUE(world.svc().feature<dev::ReleaseCatalog>().publish(kLinuxChannel, "0.2.0", test::releaseBytes(50'000)));

    // Every request keeps its bridge busy for a while.
    const auto slow = std::chrono::milliseconds(300);
    world.svc().script("GET", "/v1/ping", dev::ScriptedAnswer{200, R"({"server_time":1})", "application/json", slow});
    world.svc().script("GET", kArdenixSlotsPath, dev::ScriptedAnswer{200, R"({"slots":[]})", "application/json", slow});
    auto served = [&] { return world.svc().requestsTo("/v1/ping").size() + world.svc().requestsTo(kArdenixSlotsPath).size(); };

    const auto docs = world.home.path() / "Documents" / "Warcraft III" / "CustomMapData";
    const std::filesystem::path folders[] = {docs / "TolveraOnlineTestV3", docs / kArdenixFolderName};
    c->spawn([p = c.get()] { FileBridge(*p).run(); });
    c->spawn([p = c.get()] { ArdenixBridge(*p).run(); });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folders[0]) && std::filesystem::exists(folders[1]); },
                                std::chrono::seconds(10)));

    // The map side: a new request in each folder as soon as the last one was taken, for at most
    // 20 seconds.
    std::atomic<bool> feeding{true};
    std::atomic<bool> gaveUp{false};
    std::thread feeder([&] {
        auto until = Context::withTimeout(Context::background(), std::chrono::seconds(20));
        for (int n = 100000000; feeding && !until->done(); until->waitFor(std::chrono::milliseconds(5))) {
            for (int i = 0; i < 2; ++i) {
                if (std::filesystem::exists(folders[i] / "request.pld")) continue;
                const std::string id = std::to_string(++n);
                const std::string bytes = i == 0 ? "//TAO3|" + id + "|PING\n"
                                                 : test::preloadFile({"//TAC1|" + id + "|R|1|0|Player"});
                test::writeFile(folders[i] / "request.tmp-game", bytes);
                std::filesystem::rename(folders[i] / "request.tmp-game", folders[i] / "request.pld");
            }
        }
        gaveUp = feeding.load();
    });
    bool busy = test::eventually([&] { return served() >= 4; }, std::chrono::seconds(15));

    auto r = CheckUpdates(*c);
    const bool restartedWhileBusy = !gaveUp;
    const auto servedAtRestart = served();
    // Several ticks of both loops, with requests waiting and the quit still queued.
    Context::background()->waitFor(std::chrono::milliseconds(1200));
    const auto servedAfter = served();
    feeding = false;
    feeder.join();
    shell.release();

    ASSERT_TRUE(busy) << "the bridges never got busy";
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(shell.quits, 1);
    EXPECT_TRUE(restartedWhileBusy) << "the restart waited until the bridges ran out of requests";
    EXPECT_EQ(servedAfter, servedAtRestart) << "a bridge took a request after the restart";
    EXPECT_TRUE(c->ctx->done());
}

}  // namespace
}  // namespace tolvera
