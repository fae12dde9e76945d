#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updater.hpp"

namespace tolvera {

// The command-line flag that makes the executable the updater's helper.
inline constexpr const char* kUpdaterHelperFlag = "--tolvera-update-helper";

// When this process was started as the updater's helper: waits for the companion that started
// it to end, swaps the staged executable in, starts the program again and returns the exit
// status. Otherwise returns nothing at once.
std::optional<int> runUpdaterHelperIfRequested(int argc, char** argv);

struct UpdaterOptions {
    std::string currentVersion;
    std::vector<std::shared_ptr<ReleaseProvider>> providers;  // exactly one is supported
    Bytes publicKey;                                          // Ed25519, 32 bytes
    int checkIntervalSeconds = 0;  // 0: the updater never checks by itself
    std::string platform;          // empty: this build's platform
    std::string architecture;      // empty: this machine's architecture
    std::string channel;           // unused; must be empty
    bool showWindow = false;       // the page shows updates; the updater has no window
    std::function<void()> quit;    // asks the application to quit (its shutdown runs as usual)
    // The executable to replace; empty means the running one. Tests point it elsewhere.
    std::filesystem::path executable;
};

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

    std::mutex mu_;  // guards the fields below; never held across I/O or a listener
    std::optional<UpdateRelease> pending_;
    std::optional<Sha256Digest> staged_;
    bool helperStarted_ = false;
    std::vector<std::function<void()>> onVerifying_;
    std::vector<std::function<void()>> onInstalling_;
    int lifeline_ = -1;  // kept open until this process ends; the helper waits for its end
};

}  // namespace tolvera
