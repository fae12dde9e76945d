#include <chrono>

#include "core/companion.hpp"
#include "update/update_flow.hpp"
#include "update/updater.hpp"

namespace tolvera {
namespace {

constexpr const char* kTextChecking = "서명된 업데이트 확인 중";
constexpr const char* kTextLatest = "최신 버전입니다";
constexpr const char* kTextDownloading = "새 버전 다운로드 및 서명 검증 중";
constexpr const char* kTextRestarting = "게임은 계속 실행됩니다 · 보조 프로그램만 다시 시작합니다";
constexpr const char* kTextCheckFailed = "업데이트 확인 실패 · 재시도하세요";
constexpr const char* kTextInstallFailed = "업데이트 검증/설치 실패 · 기존 버전 유지";
constexpr const char* kTextRestartFailed = "재시작하지 못했습니다 · 다시 시도하세요";
constexpr const char* kErrNoUpdater = "updater unavailable";
constexpr const char* kErrStopping = "context cancelled";

// Time between staging a release and restarting, so the page can show the phase.
constexpr auto kRestartDelay = std::chrono::milliseconds(1500);

}  // namespace

void listenForUpdateEvents(Updater& updater, const std::shared_ptr<Companion>& companion) {
    std::weak_ptr<Companion> weak = companion;
    updater.on(UpdaterEvent::Verifying, [weak] {
        if (auto c = weak.lock()) c->setUpdatePhase("verifying", kUpdateTextVerifying);
    });
    updater.on(UpdaterEvent::Installing, [weak] {
        if (auto c = weak.lock()) c->setUpdatePhase("installing", kUpdateTextInstalling);
    });
}

Status CheckUpdates(Companion& c) {
    TryMutexLock run(c.updates);
    if (!run.owns()) return {};

    {
        MutexLock lock(c.mu);
        c.state.Update = kTextChecking;
        c.state.UpdateChecked = false;
        c.state.UpdatePhase = "checking";
        c.state.UpdateVersion.clear();
        c.state.UpdateDownloaded = 0;
        c.state.UpdateTotal = 0;
    }

    auto found = c.updater ? c.updater->Check(c.ctx) : Result<std::optional<UpdateRelease>>(fail(kErrNoUpdater));
    if (!found) {
        MutexLock lock(c.mu);
        c.state.Update = kTextCheckFailed;
        c.state.UpdatePhase = "error";
        return std::unexpected(found.error());
    }

    {
        MutexLock lock(c.mu);
        c.state.UpdateChecked = true;
        c.state.UpdatePending = found->has_value();
        if (!*found) {
            c.state.Update = kTextLatest;
            c.state.UpdatePhase = "latest";
            return {};
        }
        c.state.UpdateVersion = (*found)->version;
        c.state.Update = kTextDownloading;
        c.state.UpdatePhase = "downloading";
        c.state.UpdateTotal = (*found)->artifact.size;
    }

    if (c.showUpdate) c.showUpdate();

    if (auto installed = c.updater->DownloadAndInstall(c.ctx); !installed) {
        MutexLock lock(c.mu);
        c.state.Update = kTextInstallFailed;
        c.state.UpdatePhase = "error";
        return installed;
    }

    c.setUpdatePhase("restarting", kTextRestarting);

    if (c.ctx->waitFor(kRestartDelay)) return fail(kErrStopping);

    // No bridge request is cut in half: the restart waits for the one in hand and holds new ones.
    WriterLock exclusive(c.bridgeWork);
    auto restarted = c.updater->Restart(c.ctx);
    if (!restarted) {
        c.setUpdatePhase("error", kTextRestartFailed);
        return restarted;
    }
    // The shell quits later, on its own thread; a bridge waiting for bridgeWork must not claim a
    // request in between, under a context that the quit is about to end. It ends here, first.
    c.cancel();
    return restarted;
}

}  // namespace tolvera
