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

Status Companion::CheckUpdates() {
    TryMutexLock run(updates);
    if (!run.owns()) return {};

    {
        MutexLock lock(mu);
        state.Update = kTextChecking;
        state.UpdateChecked = false;
        state.UpdatePhase = "checking";
        state.UpdateVersion.clear();
        state.UpdateDownloaded = 0;
        state.UpdateTotal = 0;
    }

    auto found = updater ? updater->Check(ctx) : Result<std::optional<UpdateRelease>>(fail(kErrNoUpdater));
    if (!found) {
        MutexLock lock(mu);
        state.Update = kTextCheckFailed;
        state.UpdatePhase = "error";
        return std::unexpected(found.error());
    }

    {
        MutexLock lock(mu);
        state.UpdateChecked = true;
        state.UpdatePending = found->has_value();
        if (!*found) {
            state.Update = kTextLatest;
            state.UpdatePhase = "latest";
            return {};
        }
        state.UpdateVersion = (*found)->version;
        state.Update = kTextDownloading;
        state.UpdatePhase = "downloading";
        state.UpdateTotal = (*found)->artifact.size;
    }

    if (showUpdate) showUpdate();

    if (auto installed = updater->DownloadAndInstall(ctx); !installed) {
        MutexLock lock(mu);
        state.Update = kTextInstallFailed;
        state.UpdatePhase = "error";
        return installed;
    }

    setUpdatePhase("restarting", kTextRestarting);

    if (ctx->waitFor(kRestartDelay)) return fail(kErrStopping);

    // No bridge request is cut in half: the restart waits for the one in hand and holds new ones.
    WriterLock exclusive(bridgeWork);
    auto restarted = updater->Restart(ctx);
    if (!restarted) {
        setUpdatePhase("error", kTextRestartFailed);
        return restarted;
    }
    // The shell quits later, on its own thread; a bridge waiting for bridgeWork must not claim a
    // request in between, under a context that the quit is about to end. It ends here, first.
    cancel();
    return restarted;
}

void Companion::setUpdatePhase(std::string phase, std::string text) {
    MutexLock lock(mu);
    state.UpdatePhase = std::move(phase);
    state.Update = std::move(text);
}

void Companion::updateProgress(std::int64_t downloaded, std::int64_t total) {
    MutexLock lock(mu);
    state.UpdateDownloaded = downloaded;
    state.UpdateTotal = total;
}

}  // namespace tolvera
