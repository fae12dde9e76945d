#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "update/updater.hpp"

namespace tolvera {

// The command-line flag that makes the executable the updater's helper.
inline constexpr const char* kUpdaterHelperFlag = "--tolvera-update-helper";

// Our updater: stages a verified release next to the executable and swaps it in through a helper
// process once the program has ended.
class ShellUpdater : public Updater {
public:
    ShellUpdater() = default;
    ~ShellUpdater() override;
    ShellUpdater(const ShellUpdater&) = delete;
    ShellUpdater& operator=(const ShellUpdater&) = delete;

    Status Init(UpdaterOptions options);

    Result<std::optional<UpdateRelease>> Check(const ContextPtr& ctx) override;
    Status DownloadAndInstall(const ContextPtr& ctx) override;
    Status Restart(const ContextPtr& ctx) override;
    void on(UpdaterEvent event, std::function<void()> listener) override;

    // Where a verified release waits for the restart (next to the executable).
    std::filesystem::path stagedPath() const;

private:
    void fire(UpdaterEvent event);

    UpdaterOptions opts_;
    std::filesystem::path executable_;
    bool initialised_ = false;

    Mutex mu_;  // never held across I/O or a listener
    std::optional<UpdateRelease> pending_ GUARDED_BY(mu_);
    std::optional<Sha256Digest> staged_ GUARDED_BY(mu_);
    bool helperStarted_ GUARDED_BY(mu_) = false;
    std::vector<std::function<void()>> onVerifying_ GUARDED_BY(mu_);
    std::vector<std::function<void()>> onInstalling_ GUARDED_BY(mu_);
    int lifeline_ GUARDED_BY(mu_) = -1;  // kept open until this process ends; the helper waits for its end
};

}  // namespace tolvera
