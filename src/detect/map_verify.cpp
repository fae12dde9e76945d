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

Status Companion::verifyMap(const std::string& path) {
    TryMutexLock busy(actions);
    if (!busy.owns()) return fail(kBusy);
    auto gate = credentials();
    if (!gate) return std::unexpected(gate.error());
    const std::string& tok = *gate;

    {
        MutexLock lock(mu);
        state.MapPath = path;
        state.MapHash.clear();
        state.Release.reset();
        state.Slots.clear();
        state.SlotCount = 0;
        state.MapStatus = kMapComparing;
    }

    auto hash = hashMap(ctx, path);
    if (!hash) {
        // A hash cut short by the stop says nothing about the map.
        if (!ctx->done()) mapFailure(hash.error().text);
        return std::unexpected(hash.error());
    }

    MapList list;
    auto r = api(ctx, "/v1/maps", tok, std::nullopt, &list);
    if (!r.ok()) {
        mapFailure(r.error->text);
        return std::unexpected(*r.error);
    }

    MutexLock lock(mu);
    if (token != tok) return fail(kLoginChanged);
    state.MapHash = *hash;
    for (const auto& release : list.maps) {
        if (release.Hash == *hash) {
            state.Release = std::make_shared<const MapRelease>(release);
            state.MapStatus = kMapReady;
            return {};
        }
    }
    state.MapStatus = kMapUnknown;
    return {};
}

void Companion::mapFailure(const std::string& text) {
    MutexLock lock(mu);
    clearVerification(text);
}

void Companion::mapChanged(const std::string& path, const std::string& hash) {
    MutexLock lock(mu);
    // The poll may have verified another map since the bridge took its snapshot: that newer
    // result stands.
    if (state.MapPath != path || state.MapHash != hash) return;
    clearVerification(kMapChanged);
}

void Companion::clearVerification(const std::string& text) {
    state.MapStatus = text;
    state.Release.reset();
    state.Slots.clear();
    state.SlotCount = 0;
}

}  // namespace tolvera
