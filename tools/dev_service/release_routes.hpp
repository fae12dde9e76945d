#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "update/release.hpp"

namespace tolvera::dev {

// The releases the dev service publishes: per platform the current one (signed with the dev
// key on publishing), and every file published so far. Starts with this build's version on both
// platforms, so a fresh program finds itself up to date.
class ReleaseCatalog {
public:
    ReleaseCatalog();
    // Back to the first state: each channel's current release the service's own version.
    void reset();

    // Makes `content` the current release of the channel.
    Status publish(const ReleaseChannel& channel, const std::string& version, std::string content);
    // Likewise for a file on disk, which is streamed from there when downloaded.
    Status publishFile(const ReleaseChannel& channel, const std::string& version, const std::filesystem::path& file);

    struct FileSource {
        std::shared_ptr<const std::string> content;  // in memory, or
        std::filesystem::path path;                  // on disk
        std::int64_t size = 0;
    };
    std::optional<std::string> manifestFor(const std::string& manifestPath) const;
    std::optional<FileSource> file(const std::string& name) const;

private:
    Status publishSource(const ReleaseChannel& channel, const std::string& version, FileSource source,
                         const Sha256Digest& digest);
    mutable std::mutex mu_;
    std::map<std::string, std::string> manifests_;  // manifest path -> envelope
    std::map<std::string, FileSource> files_;       // file name -> source
};

}  // namespace tolvera::dev
