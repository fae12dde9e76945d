#include "update/release.hpp"

#include <nlohmann/json.hpp>

#include "base/patterns.hpp"
#include "base/json_decode.hpp"
#include "base/settings.hpp"
#include "platform/http_transfer.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {

constexpr const char* kFilePrefix = "TolveraReforgedCompanion-";
constexpr const char* kReleaseDisplayName = "톨베라 리포지드 ";
constexpr const char* kErrPayloadBase64 = "invalid base64 in release payload";

struct envelope {
    std::string payload;
    std::string signature;
};

// JSON decoding errors keep the library's own text.
template <class T, class Fill>
Result<T> decodeObject(std::string_view text, Fill fill) {
    try {
        auto j = nlohmann::json::parse(text.begin(), text.end());
        T value{};
        if (!j.is_null()) fill(j, value);
        return value;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool validSize(std::int64_t size) { return size >= 1 && size <= kMaxReleaseBytes; }

}  // namespace

const ReleaseChannel& buildChannel() {
#ifdef _WIN32
    return kWindowsChannel;
#else
    return kLinuxChannel;
#endif
}

std::string releaseFileName(const ReleaseChannel& channel, std::string_view version) {
    return kFilePrefix + std::string(version) + channel.fileSuffix;
}

bool matchesReleaseFilePattern(const ReleaseChannel& channel, std::string_view name) {
    return std::string_view(channel.platform) == kWindowsChannel.platform ? patterns::isWindowsReleaseFileName(name)
                                                                           : patterns::isLinuxReleaseFileName(name);
}

Bytes buildTrustKey() { return hexDecode(settings::kTrustKeyHex).value_or(Bytes{}); }

Result<Version> parseVersion(std::string_view text) {
    Version v{};
    std::size_t part = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part >= 3) return fail(kErrVersion);
        // A signed decimal that prints back as the same text: no fill zeros, no "+", no "-0".
        std::size_t i = 0;
        bool negative = false;
        if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
        if (i == piece.size() || piece.size() - i > 7) return fail(kErrVersion);
        std::int64_t value = 0;
        for (; i < piece.size(); ++i) {
            if (piece[i] < '0' || piece[i] > '9') return fail(kErrVersion);
            value = value * 10 + (piece[i] - '0');
        }
        if (negative) value = -value;
        if (value < 0 || value > kMaxVersionPart || std::to_string(value) != piece) return fail(kErrVersion);
        v[part++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (part != 3) return fail(kErrVersion);
    return v;
}

Result<bool> newer(std::string_view candidate, std::string_view current) {
    auto c = parseVersion(candidate);
    if (!c) return std::unexpected(c.error());
    auto r = parseVersion(current);
    if (!r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < 3; ++i) {
        if ((*c)[i] != (*r)[i]) return (*c)[i] > (*r)[i];
    }
    return false;
}

Result<manifest> decodeManifest(std::string_view answer, std::span<const std::uint8_t> trustKey,
                                const ReleaseChannel& channel) {
    if (trustKey.size() != 32) return fail(kErrTrustKey);

    auto env = decodeObject<envelope>(answer, [](const nlohmann::json& j, envelope& e) {
        json_field::read(j, "payload", e.payload);
        json_field::read(j, "signature", e.signature);
    });
    if (!env) return std::unexpected(env.error());

    auto payload = base64DecodeStrict(env->payload);
    if (!payload) return fail(kErrPayloadBase64);

    auto envelopeSig = base64DecodeStrict(env->signature);
    if (!envelopeSig || !ed25519Verify(trustKey, *payload, *envelopeSig)) return fail(kErrReleaseSignature);

    std::string_view payloadText(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto m = decodeObject<manifest>(payloadText, [](const nlohmann::json& j, manifest& out) {
        json_field::read(j, "version", out.Version);
        json_field::read(j, "file", out.File);
        json_field::read(j, "sha256", out.SHA256);
        json_field::read(j, "size", out.Size);
        json_field::read(j, "signature", out.Signature);
    });
    if (!m) return std::unexpected(m.error());

    auto digest = hexDecode(m->SHA256);
    if (!digest || digest->size() != 32) return fail(kErrReleaseHash);

    auto binarySig = base64DecodeStrict(m->Signature);
    if (!binarySig || !ed25519Verify(trustKey, *digest, *binarySig)) return fail(kErrBinarySignature);

    if (auto v = parseVersion(m->Version); !v) return std::unexpected(v.error());

    if (!matchesReleaseFilePattern(channel, m->File) || m->File != releaseFileName(channel, m->Version)) {
        return fail(kErrArtifact);
    }
    if (!validSize(m->Size)) return fail(kErrArtifact);
    return m;
}

WriteOutcome downloadProgressWriter::write(std::span<const std::uint8_t> bytes) {
    WriteOutcome out = dst->write(bytes);
    written += static_cast<std::int64_t>(out.count);
    if (report) report(written, total);
    return out;
}

Result<std::optional<UpdateRelease>> releaseProvider::Check(const ContextPtr& ctx, const UpdateCheckRequest& request) {
    if (request.platform != channel.platform || request.architecture != channel.architecture) {
        return fail(channel.platformError);
    }

    HttpRequest get;
    get.url = serviceOrigin() + channel.manifestPath;
    std::string body;
    bool tooLarge = false;
    HttpOutcome out = httpTransfer(
        ctx, get, [](long status) { return status == 200; },
        [&](std::string_view chunk) {
            std::size_t room = kMaxManifestBytes + 1 - body.size();
            body.append(chunk.substr(0, room));
            if (body.size() > kMaxManifestBytes) {
                tooLarge = true;
                return false;
            }
            return true;
        });
    if (out.status == 0) return std::unexpected(out.error.value_or(Error{kNoAnswer}));
    if (out.status != 200) return fail("release server HTTP " + std::to_string(out.status));
    if (out.error || tooLarge) return fail(kErrBadResponse);

    auto m = decodeManifest(body, key, channel);
    if (!m) return std::unexpected(m.error());

    auto isNewer = newer(m->Version, request.currentVersion);
    if (!isNewer) return std::unexpected(isNewer.error());
    if (!*isNewer) return std::optional<UpdateRelease>{};

    UpdateRelease r;
    r.version = m->Version;
    r.name = kReleaseDisplayName + m->Version;
    r.artifact.fileName = m->File;
    r.artifact.fileType = "exe";
    r.artifact.size = m->Size;
    r.artifact.platform = channel.platform;
    r.artifact.architecture = channel.architecture;
    r.digestAlgorithm = "sha256";
    r.digest = hexDecode(m->SHA256).value_or(Bytes{});
    r.signatureAlgorithm = "ed25519";
    r.signature = base64DecodeStrict(m->Signature).value_or(Bytes{});
    return std::optional<UpdateRelease>(std::move(r));
}

Status releaseProvider::Download(const ContextPtr& ctx, const UpdateRelease& release, UpdateWriter& dst,
                                 const UpdateProgress& onProgress) {
    const std::int64_t size = release.artifact.size;
    if (!matchesReleaseFilePattern(channel, release.artifact.fileName) || !validSize(size)) return fail(kErrDownload);

    auto report = [&](std::int64_t written, std::int64_t total) {
        if (onProgress) onProgress(written, total);
        if (progress) progress(written, total);
    };

    HttpRequest get;
    get.url = serviceOrigin() + kReleasesPath + release.artifact.fileName;
    get.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);

    downloadProgressWriter writer;
    writer.dst = &dst;
    writer.total = size;
    writer.report = report;
    // One byte beyond the size is read, so a longer body shows itself.
    const std::int64_t limit = size + 1;
    std::int64_t copied = 0;
    std::optional<Error> copyError;

    HttpOutcome out = httpTransfer(
        ctx, get,
        [&](long status) {
            if (status != 200) return false;
            report(0, size);
            return true;
        },
        [&](std::string_view chunk) {
            auto room = static_cast<std::size_t>(limit - copied);
            auto part = asBytes(chunk.substr(0, room));
            WriteOutcome w = writer.write(part);
            copied += static_cast<std::int64_t>(w.count);
            if (w.error) {
                copyError = w.error;
                return false;
            }
            if (w.count != part.size()) {
                copyError = Error{"short write"};
                return false;
            }
            return copied < limit;
        });
    if (out.status == 0) return std::unexpected(out.error.value_or(Error{kNoAnswer}));
    if (out.status != 200) return fail(kErrDownloadRejected);
    if (copyError) return std::unexpected(*copyError);
    if (out.error) return std::unexpected(*out.error);
    if (copied != size) return fail(kErrSizeMismatch);
    return {};
}

}  // namespace tolvera
