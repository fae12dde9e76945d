#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/mutex.hpp"
#include "core/state.hpp"

namespace tolvera {

class AppShell;
class Updater;

inline constexpr const char* kNeedLogin = "네이버 로그인이 필요합니다";
inline constexpr const char* kNeedUpdate = "업데이트 확인 또는 설치가 필요합니다";
inline constexpr const char* kBusy = "다른 작업이 진행 중입니다";
// An action whose account changed under it (a sign-out or another sign-in) ends on this.
inline constexpr const char* kLoginChanged = "로그인이 변경되었습니다";

// The program's one long-lived object: the page's state, the account token, the lifetime
// context and the locks the tasks share. What the subsystems do with it lives in their own rooms,
// each holding the companion. Lock order: `actions` or `updates`, then `bridgeWork`, then `mu`,
// which is innermost and never held across I/O.
class Companion : public std::enable_shared_from_this<Companion> {
public:
    Mutex actions ACQUIRED_BEFORE(bridgeWork);  // by try_lock only: one map verification or slot listing
    Mutex updates ACQUIRED_BEFORE(bridgeWork);  // by try_lock only: one update run
    SharedMutex bridgeWork ACQUIRED_BEFORE(mu);  // bridge requests (shared) against the restart (exclusive)
    Mutex mu;
    AppShell* app = nullptr;         // set once at start
    Updater* updater = nullptr;      // set once at start
    std::function<void()> showUpdate;  // shows and focuses the window; set once at start
    // What stop() does once the lifetime context has ended (the program clears the file bridge's
    // folder there); set once at start.
    std::function<void()> onStop;
    // The file bridge's folders as its loop took them at its start, taken up or not: what onStop
    // clears, never looked up again.
    std::vector<std::filesystem::path> fileBridgeFolders GUARDED_BY(mu);
    ContextPtr ctx;                  // lifetime context, ended only by stop()
    std::function<void()> cancel;
    State state GUARDED_BY(mu);
    std::string token GUARDED_BY(mu);
    // Clock of the bridges' sweeps and pending writes; tests replace it before the loops start.
    std::function<Context::Clock::time_point()> bridgeClock = [] { return Context::Clock::now(); };

    ~Companion();

    State Snapshot();

    void message(std::string text);
    // The account token when signed in and the latest update check found nothing newer.
    Result<std::string> credentials();
    // The shutdown hook: ends the lifetime context, then runs onStop.
    void stop();

    // Update flow reporting.
    void setUpdatePhase(std::string phase, std::string text);
    void updateProgress(std::int64_t downloaded, std::int64_t total);

    // Bridges.
    void setBridgeStatus(std::string text);

    // Runs `fn` as a concurrent task. Tasks end on the lifetime context; joinTasks() waits for them
    // (tests and shutdown), and the destructor joins whatever is left.
    void spawn(std::function<void()> fn);
    void joinTasks();

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    Mutex tasksMu_;
    std::vector<Task> tasks_ GUARDED_BY(tasksMu_);
};

std::shared_ptr<Companion> newCompanion();

}  // namespace tolvera
