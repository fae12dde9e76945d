#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "platform/files.hpp"
#include "update/updater.hpp"

// The operating-system side of the updater: files, the helper process and its lifeline.
namespace tolvera::updater_platform {

Result<std::filesystem::path> runningExecutable();
// In the helper: the executable it is to replace, found from where the helper itself runs.
Result<std::filesystem::path> helperTarget();
std::string thisPlatform();
std::string thisArchitecture();

// A new file only this user can read, created under a unique name; removed again on
// destruction unless keep() was called.
class OutputFile {
public:
    static Result<OutputFile> createUnique(const std::filesystem::path& dir, const std::string& prefix);
    OutputFile(OutputFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})), keep_(other.keep_) {}
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile() {
        if (!keep_) discard();
    }

    WriteOutcome write(std::span<const std::uint8_t> bytes);
    // Gives the file `mode`'s permission bits, flushes it to stable storage and closes it.
    Status finish(unsigned mode);
    // Closes (if open) and removes the file.
    void discard();
    // The file has been moved on: it is no longer removed on destruction.
    void keep() { keep_ = true; }
    const std::filesystem::path& path() const { return path_; }

private:
    OutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
    bool keep_ = false;
};

// Permission bits of an existing file.
Result<unsigned> fileMode(const std::filesystem::path& p);
Status syncDirectory(const std::filesystem::path& dir);
// Removes `p` unless it is missing, waiting with `patience` while another program holds it.
Status removeIfPresent(const std::filesystem::path& p, const platform::Patience& patience = {});
// Removes what an earlier update left beside the program `exe` (the helper's copy, once that
// helper has ended); whatever cannot be removed yet stays for the next start.
void removeLeftovers(const std::filesystem::path& exe);

// Starts the helper for `exe` with `args`, detached from this process. It learns of this
// process's end through a lifeline (`lifeline` receives this end, or -1 where the platform
// needs none); it must never be closed before the process ends.
Status startHelper(const std::filesystem::path& exe, const std::vector<std::string>& args, int& lifeline);

enum class StarterWait { Ended, TimedOut, NoLifeline };
// In the helper: waits until the process that started it has ended, at most `limit` (no limit
// without one). It may be called again after a time-out.
StarterWait waitForStarter(std::optional<std::chrono::milliseconds> limit);

// Starts the program without arguments, detached, and does not wait for it.
Status startProgram(const std::filesystem::path& exe);

// In the helper: tells the player `text` (Korean) where they look, beside the error stream: a
// message box on Windows, where nobody reads that stream; nothing more here on Linux.
void tellUser(const std::string& text);

}  // namespace tolvera::updater_platform
