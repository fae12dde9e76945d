#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "update/updater.hpp"

namespace tolvera {

inline constexpr const char* kProviderName = "tolvera-signed";
inline constexpr const char* kReleasesPath = "/v1/companion/releases/";
inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::int64_t kMaxReleaseBytes = 268'435'456;
inline constexpr std::int64_t kMaxVersionPart = 1'000'000;
inline constexpr auto kDownloadTimeout = std::chrono::seconds(600);

inline constexpr const char* kErrPlatformWindows = "Windows x64 required";
inline constexpr const char* kErrPlatformLinux = "Linux x64 required";
inline constexpr const char* kErrBadResponse = "invalid release response";
inline constexpr const char* kErrTrustKey = "invalid release trust key";
inline constexpr const char* kErrReleaseSignature = "release signature invalid";
inline constexpr const char* kErrReleaseHash = "invalid release hash";
inline constexpr const char* kErrBinarySignature = "binary signature invalid";
inline constexpr const char* kErrVersion = "invalid version";
inline constexpr const char* kErrArtifact = "invalid artifact";
inline constexpr const char* kErrDownload = "invalid download";
inline constexpr const char* kErrDownloadRejected = "download rejected";
inline constexpr const char* kErrSizeMismatch = "download size mismatch";

// Which executables a build fetches: a build only ever installs its own platform's program.
struct ReleaseChannel {
    const char* platform;       // the platform the check request must name
    const char* architecture;   // likewise
    const char* platformError;  // the error for any other platform
    const char* manifestPath;   // on the service origin
    const char* fileSuffix;     // after "TolveraReforgedCompanion-<version>"
};

inline constexpr ReleaseChannel kWindowsChannel{"windows", "amd64", kErrPlatformWindows,
                                                "/v1/companion/releases/current.json", "-windows-amd64.exe"};
inline constexpr ReleaseChannel kLinuxChannel{"linux", "amd64", kErrPlatformLinux,
                                              "/v1/companion/releases/current-linux-amd64.json", "-linux-amd64"};

// The channel of this build.
const ReleaseChannel& buildChannel();

// "TolveraReforgedCompanion-" + version + the channel's suffix.
std::string releaseFileName(const ReleaseChannel& channel, std::string_view version);
// Whether `name` has the shape of a release file name of the channel (any valid-looking version).
bool matchesReleaseFilePattern(const ReleaseChannel& channel, std::string_view name);

// The manifest inside a release envelope.
struct manifest {
    std::string Version;
    std::string File;
    std::string SHA256;
    std::int64_t Size = 0;
    std::string Signature;
};

using Version = std::array<std::int64_t, 3>;

Result<Version> parseVersion(std::string_view text);
// Whether `candidate` is greater than `current`; the first malformed version is an error.
Result<bool> newer(std::string_view candidate, std::string_view current);
// Checks the envelope's signature and the manifest's fields, in a fixed order.
Result<manifest> decodeManifest(std::string_view answer, std::span<const std::uint8_t> trustKey,
                                const ReleaseChannel& channel = buildChannel());

// Passes bytes on to `dst` and reports the running count after every write.
struct downloadProgressWriter : UpdateWriter {
    UpdateWriter* dst = nullptr;
    std::int64_t written = 0;
    std::int64_t total = 0;
    UpdateProgress report;

    WriteOutcome write(std::span<const std::uint8_t> bytes) override;
};

// The signed release source: the service's current release, verified with the trust key.
class releaseProvider : public ReleaseProvider {
public:
    Bytes key;
    UpdateProgress progress;  // may be empty
    ReleaseChannel channel = buildChannel();

    releaseProvider(Bytes trustKey, UpdateProgress onProgress)
        : key(std::move(trustKey)), progress(std::move(onProgress)) {}

    std::string Name() const override { return kProviderName; }
    Result<std::optional<UpdateRelease>> Check(const ContextPtr& ctx, const UpdateCheckRequest& request) override;
    Status Download(const ContextPtr& ctx, const UpdateRelease& release, UpdateWriter& dst,
                    const UpdateProgress& onProgress) override;
};

// The build's trust key as bytes (the build checks that it is 64 hex digits).
Bytes buildTrustKey();

}  // namespace tolvera
