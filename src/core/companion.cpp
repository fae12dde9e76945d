#include "core/companion.hpp"

#include <atomic>

#include "base/settings.hpp"

namespace tolvera {

std::shared_ptr<Companion> newCompanion() {
    auto c = std::make_shared<Companion>();
    c->ctx = Context::background();
    c->cancel = [ctx = c->ctx] { ctx->cancel(); };
    MutexLock lock(c->mu);
    c->state.Version = settings::kVersion;
    c->state.Update = "업데이트 확인 대기";
    c->state.MapStatus = "게임 연결 대기";
    c->state.BridgeStatus = "보호 브리지 준비 중";
    return c;
}

Companion::~Companion() { joinTasks(); }

State Companion::Snapshot() {
    MutexLock lock(mu);
    // Copying the record copies every list (vectors never alias); User and Release are shared
    // immutable values. An empty vector is written as [], never null.
    return state;
}

void Companion::message(std::string text) {
    MutexLock lock(mu);
    state.Message = std::move(text);
}

Result<std::string> Companion::credentials() {
    MutexLock lock(mu);
    if (token.empty() || !state.User) return fail(kNeedLogin);
    if (!state.UpdateChecked || state.UpdatePending) return fail(kNeedUpdate);
    return token;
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

void Companion::setBridgeStatus(std::string text) {
    MutexLock lock(mu);
    state.BridgeStatus = std::move(text);
}

void Companion::stop() {
    cancel();
    if (onStop) onStop();
}

void Companion::spawn(std::function<void()> fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    MutexLock lock(tasksMu_);
    // Join the tasks that have ended, so a long run does not pile up finished threads.
    std::erase_if(tasks_, [](Task& t) {
        if (!t.finished->load()) return false;
        t.thread.join();
        return true;
    });
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished] {
                              fn();
                              finished->store(true);
                          }),
                          finished});
}

void Companion::joinTasks() {
    for (;;) {
        std::vector<Task> tasks;
        {
            MutexLock lock(tasksMu_);
            tasks.swap(tasks_);
        }
        if (tasks.empty()) return;
        for (auto& t : tasks) {
            if (t.thread.get_id() == std::this_thread::get_id()) {
                t.thread.detach();
            } else if (t.thread.joinable()) {
                t.thread.join();
            }
        }
    }
}

}  // namespace tolvera
