#include "release_routes.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/settings.hpp"
#include "dev_service.hpp"
#include "release_signing.hpp"

namespace tolvera::dev {
namespace {

using release_signing::SigningKey;

const Result<SigningKey>& devKey() {
    // Loaded once, on first use. A failed load is kept as well, so each later publish reports the
    // same error.
    static const Result<SigningKey> key = SigningKey::loadPem(TOLVERA_DEV_KEY_FILE);
    return key;
}

// Gives null for an unknown platform, which the control route turns into a 400.
const ReleaseChannel* channelNamed(const std::string& platform) {
    if (platform == kWindowsChannel.platform) return &kWindowsChannel;
    if (platform == kLinuxChannel.platform) return &kLinuxChannel;
    return nullptr;
}

}  // namespace

ReleaseCatalog::ReleaseCatalog() { reset(); }

void ReleaseCatalog::reset() {
    {
        std::lock_guard lock(mu_);
        manifests_.clear();
        files_.clear();
    }
    for (const ReleaseChannel* channel : {&kWindowsChannel, &kLinuxChannel}) {
        (void)publish(*channel, settings::kVersion,
                      "dev service placeholder for " + releaseFileName(*channel, settings::kVersion) + "\n");
    }
}

Status ReleaseCatalog::publishSource(const ReleaseChannel& channel, const std::string& version, FileSource source,
                                     const Sha256Digest& digest) {
    const auto& key = devKey();
    if (!key) return std::unexpected(key.error());
    auto m = release_signing::describeRelease(*key, channel, version, digest, source.size);
    std::string envelope = release_signing::envelopeJson(*key, release_signing::manifestJson(m));
    // Signing is done before the lock is taken, so downloads do not wait for it.
    std::lock_guard lock(mu_);
    manifests_[channel.manifestPath] = std::move(envelope);
    // The manifest above replaces the channel's previous one, but files are kept by name, so a
    // client holding an older manifest can still fetch a file whose name differs.
    files_[m.File] = std::move(source);
    return {};
}

Status ReleaseCatalog::publish(const ReleaseChannel& channel, const std::string& version, std::string content) {
    FileSource source;
    source.size = static_cast<std::int64_t>(content.size());
    // Size and digest must be taken before the next line moves the string away.
    auto digest = sha256(content);
    source.content = std::make_shared<const std::string>(std::move(content));
    return publishSource(channel, version, std::move(source), digest);
}

Status ReleaseCatalog::publishFile(const ReleaseChannel& channel, const std::string& version,
                                   const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file.string());
    Sha256 sha;
    std::vector<char> buf(1 << 16);
    std::int64_t size = 0;
    // The last, short block makes read() fail but still counts. For 100,000 bytes, the first pass
    // takes 65,536, the second fails with 34,464 read, and the third reads 0 and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        sha.update(buf.data(), static_cast<std::size_t>(in.gcount()));
        size += in.gcount();
    }
    FileSource source;
    // Just the path is kept, so the file must stay in place and unchanged while it is published;
    // otherwise it no longer matches the signed size and digest.
    source.path = file;
    source.size = size;
    return publishSource(channel, version, std::move(source), sha.finish());
}

std::optional<std::string> ReleaseCatalog::manifestFor(const std::string& manifestPath) const {
    std::lock_guard lock(mu_);
    auto it = manifests_.find(manifestPath);
    if (it == manifests_.end()) return std::nullopt;
    return it->second;
}

std::optional<ReleaseCatalog::FileSource> ReleaseCatalog::file(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

void registerReleaseRoutes(DevService& svc) {
    svc.onReset([&svc] { svc.feature<ReleaseCatalog>().reset(); });
    svc.server().Get(R"(/v1/companion/releases/([^/]+))", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto& catalog = svc.feature<ReleaseCatalog>();
        if (auto envelope = catalog.manifestFor(req.path)) {
            res.set_content(*envelope, "application/json");
            return;
        }
        auto source = catalog.file(req.matches[1]);
        if (!source) {
            res.status = 404;
            return;
        }
        // Streamed in chunks, so a large release never sits in memory twice.
        static constexpr std::size_t kChunk = 1 << 16;
        if (source->content) {
            auto content = source->content;
            res.set_content_provider(content->size(), "application/octet-stream",
                                     [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(content->data() + offset, std::min(length, kChunk));
                                     });
            return;
        }
        auto in = std::make_shared<std::ifstream>(source->path, std::ios::binary);
        if (!*in) {
            res.status = 500;
            return;
        }
        auto buf = std::make_shared<std::vector<char>>(kChunk);
        res.set_content_provider(static_cast<std::size_t>(source->size), "application/octet-stream",
                                 [in, buf](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     in->read(buf->data(), static_cast<std::streamsize>(std::min(length, buf->size())));
                                     if (in->gcount() <= 0) return false;
                                     return sink.write(buf->data(), static_cast<std::size_t>(in->gcount()));
                                 });
    });

    // Out-of-process control: POST /__dev/release {"platform": "linux", "version": "0.2.0",
    // "path": "/abs/file"} publishes a file on this machine as the platform's current release.
    svc.server().Post("/__dev/release", [&svc](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        const ReleaseChannel* channel = j.is_object() ? channelNamed(j.value("platform", "")) : nullptr;
        if (!channel || !j.contains("version") || !j.contains("path") || !j["version"].is_string() || !j["path"].is_string()) {
            res.status = 400;
            return;
        }
        auto published = svc.feature<ReleaseCatalog>().publishFile(*channel, j["version"].get<std::string>(),
                                                                   j["path"].get<std::string>());
        if (!published) {
            res.status = 422;
            res.set_content(published.error().text, "text/plain");
            return;
        }
        res.status = 204;
    });
}

}  // namespace tolvera::dev
