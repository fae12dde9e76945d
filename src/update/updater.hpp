#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"

namespace tolvera {

// The file a release consists of.
struct UpdateArtifact {
    std::string fileName;
    std::string fileType;
    std::int64_t size = 0;
    std::string platform;
    std::string architecture;
};

// A release as the updater keeps it between its check and its installation.
struct UpdateRelease {
    std::string provider;  // the name of the provider that offered it
    std::string version;
    std::string name;
    UpdateArtifact artifact;
    std::string digestAlgorithm;
    Bytes digest;
    std::string signatureAlgorithm;
    Bytes signature;
};

// What the updater asks a provider about.
struct UpdateCheckRequest {
    std::string currentVersion;
    std::string platform;
    std::string architecture;
};

// Where a provider streams a release file. `count` is what the destination accepted, also when
// it reports an error.
struct WriteOutcome {
    std::size_t count = 0;
    std::optional<Error> error;
};

class UpdateWriter {
public:
    virtual ~UpdateWriter() = default;
    virtual WriteOutcome write(std::span<const std::uint8_t> bytes) = 0;
};

using UpdateProgress = std::function<void(std::int64_t written, std::int64_t total)>;

// A source of releases that the updater consults.
class ReleaseProvider {
public:
    virtual ~ReleaseProvider() = default;
    virtual std::string Name() const = 0;
    // A release newer than the request's current version, or none.
    virtual Result<std::optional<UpdateRelease>> Check(const ContextPtr& ctx, const UpdateCheckRequest& request) = 0;
    virtual Status Download(const ContextPtr& ctx, const UpdateRelease& release, UpdateWriter& dst,
                            const UpdateProgress& progress) = 0;
};

enum class UpdaterEvent {
    Verifying,   // the download has finished; the checks come next
    Installing,  // both checks passed; the file is staged next
};

// What the companion needs of the updater. Every call takes the companion's lifetime context.
class Updater {
public:
    virtual ~Updater() = default;

    // Asks the provider. A release is kept as pending for DownloadAndInstall; none means the
    // running version is the latest. An error's text names the provider.
    virtual Result<std::optional<UpdateRelease>> Check(const ContextPtr& ctx) = 0;

    // Downloads the pending release, checks its digest and signature and stages it as the next
    // executable. On error nothing is staged and the running program's files are unchanged.
    virtual Status DownloadAndInstall(const ContextPtr& ctx) = 0;

    // Starts the helper that swaps in the staged executable once this process has ended, then
    // asks the application to quit. On error nothing was started.
    virtual Status Restart(const ContextPtr& ctx) = 0;

    // Registers a listener for an event; listeners are set at start, before any update run, and
    // are called on the task that runs DownloadAndInstall. They must return promptly.
    virtual void on(UpdaterEvent event, std::function<void()> listener) = 0;
};

// How long the helper waits for the companion to finish its shutdown before it says so; it goes
// on waiting after that, since the player must get a program back once the old one has ended.
inline constexpr std::chrono::milliseconds kHelperWaitLimit = std::chrono::seconds(120);

// When this process was started as the updater's helper: waits for the companion that started
// it to end (past `waitLimit` too), swaps the staged executable in, starts the program again and
// returns the exit status. Otherwise returns nothing at once. Implemented by the program's updater.
std::optional<int> runUpdaterHelperIfRequested(int argc, char** argv,
                                               std::chrono::milliseconds waitLimit = kHelperWaitLimit);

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

// The program's updater, initialised with `options`; options it does not support are refused.
// Implemented by the program's updater.
Result<std::unique_ptr<Updater>> newUpdater(UpdaterOptions options);

}  // namespace tolvera
