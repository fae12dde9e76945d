#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "error.hpp"
#include "updater.hpp"

// The operating-system side of the updater: files, the helper process and its lifeline.
namespace tolvera::updater_platform {

Result<std::filesystem::path> runningExecutable();
std::string thisPlatform();
std::string thisArchitecture();

// A new file only this user can read, created under a unique name; removed again on
// destruction unless keep() was called.
class OutputFile {
public:
    static Result<OutputFile> createUnique(const std::filesystem::path& dir, const std::string& prefix);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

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
// SHA-256 of a regular file, opened without following a link.
Result<Sha256Digest> hashFile(const std::filesystem::path& p);
// Replaces `to` by `from` in one step.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
Status syncDirectory(const std::filesystem::path& dir);
Status removeIfPresent(const std::filesystem::path& p);

// Starts `exe` with `args` as the helper, detached from this process's session. The helper gets
// the read end of a lifeline whose write end stays open in this process until it ends.
Status startHelper(const std::filesystem::path& exe, const std::vector<std::string>& args, int& lifeline);

enum class StarterWait { Ended, TimedOut, NoLifeline };
// In the helper: waits until the process that started it has ended.
StarterWait waitForStarter(std::chrono::seconds limit);

// Starts the program without arguments, detached, and does not wait for it.
Status startProgram(const std::filesystem::path& exe);

}  // namespace tolvera::updater_platform
