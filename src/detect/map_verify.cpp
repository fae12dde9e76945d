#include "detect/map_verify.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json_decode.hpp"
#include "core/companion.hpp"
#include "detect/map_probe.hpp"
#include "platform/files.hpp"
#include "service/service_client.hpp"

namespace tolvera {
namespace {
// Large reads keep the per-call overhead far below the hashing cost.
constexpr std::size_t kReadBlock = 1u << 20;
}  // namespace

void from_json(const nlohmann::json& j, MapList& v) { json_field::read(j, "maps", v.maps); }

Result<std::string> hashMap(const ContextPtr& ctx, std::string_view path, const std::function<void()>& afterFirstRead) {
    if (!isMapFilePath(path)) return fail(kMapBadPath);
    auto native = platform::pathFromUtf8(path);
    if (!native) return std::unexpected(native.error());
    // Links are followed: Wine reaches the Documents folder through one.
    auto file = platform::ReadOnlyFile::open(*native, platform::Links::Follow);
    if (!file) return std::unexpected(file.error());
    auto before = file->meta();
    if (!before || before->kind != platform::FileKind::Regular || before->size == 0 || before->size > kMaxMapBytes)
        return fail(kMapBadFile);

    Sha256 sha;
    std::unique_ptr<char[]> buf(new char[kReadBlock]);
    std::uint64_t hashed = 0;
    // One byte past the limit is enough to see a file that grew beyond it.
    const std::uint64_t cap = kMaxMapBytes + 1;
    bool first = true;
    while (hashed < cap) {
        if (ctx->done()) return fail(kMapHashStopped);
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, cap - hashed));
        auto got = file->read(buf.get(), want);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        sha.update(buf.get(), *got);
        hashed += *got;
        if (first && afterFirstRead) afterFirstRead();
        first = false;
    }

    auto after = file->meta();
    if (!after || hashed != before->size || after->size != before->size || after->modified != before->modified)
        return fail(kMapChangedWhileHashing);
    auto digest = sha.finish();
    return hexLower(digest);
}

namespace {

// What is known of the map is gone with the verification: its release and the slots shown for it.
void clearVerification(Companion& c, const std::string& text) REQUIRES(c.mu) {
    c.state.MapStatus = text;
    c.state.Release.reset();
    c.state.Slots.clear();
    c.state.SlotCount = 0;
}

}  // namespace

Status verifyMap(Companion& c, const std::string& path) {
    TryMutexLock busy(c.actions);
    if (!busy.owns()) return fail(kBusy);
    auto gate = c.credentials();
    if (!gate) return std::unexpected(gate.error());
    const std::string& tok = *gate;

    {
        MutexLock lock(c.mu);
        c.state.MapPath = path;
        c.state.MapHash.clear();
        c.state.Release.reset();
        c.state.Slots.clear();
        c.state.SlotCount = 0;
        c.state.MapStatus = kMapComparing;
    }

    auto hash = hashMap(c.ctx, path);
    if (!hash) {
        // A hash cut short by the stop says nothing about the map.
        if (!c.ctx->done()) mapFailure(c, hash.error().text);
        return std::unexpected(hash.error());
    }

    MapList list;
    auto r = api(c.ctx, "/v1/maps", tok, std::nullopt, &list);
    if (!r.ok()) {
        mapFailure(c, r.error->text);
        return std::unexpected(*r.error);
    }

    MutexLock lock(c.mu);
    if (c.token != tok) return fail(kLoginChanged);
    c.state.MapHash = *hash;
    for (const auto& release : list.maps) {
        if (release.Hash == *hash) {
            c.state.Release = std::make_shared<const MapRelease>(release);
            c.state.MapStatus = kMapReady;
            return {};
        }
    }
    c.state.MapStatus = kMapUnknown;
    return {};
}

void mapFailure(Companion& c, const std::string& text) {
    MutexLock lock(c.mu);
    clearVerification(c, text);
}

void mapChanged(Companion& c, const std::string& path, const std::string& hash) {
    MutexLock lock(c.mu);
    // The poll may have verified another map since the bridge took its snapshot: that newer
    // result stands.
    if (c.state.MapPath != path || c.state.MapHash != hash) return;
    clearVerification(c, kMapChanged);
}

}  // namespace tolvera
