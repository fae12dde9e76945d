#include <string>

#include "base/crypto.hpp"
#include "base/patterns.hpp"
#include "bridge/bridge.hpp"
#include "platform/files.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

// Scanners and indexers open each fresh copy for a moment: a copy waits for them at most this
// long, and the whole answer no longer than the second figure, so that the map gets its answer
// promptly even when every copy is held.
constexpr std::chrono::milliseconds kCopyPatience(1000);
constexpr std::chrono::milliseconds kAnswerPatience(4000);

bool isFolder(const fs::path& p) {
    auto entry = platform::lookupEntry(p);
    return entry && entry->kind == platform::FileKind::Directory;
}

// Moves a folder that holds one of the bridge's names out of the way, under a fresh name that no
// clean-up touches: what it holds is someone else's and stays as it is, and a rename never follows
// a link. False when it could not be moved.
bool moveAside(const fs::path& folder, const fs::path& entry) {
    auto random = randomBytes(8);
    if (!random) return false;
    // A source gone meanwhile is out of the way too.
    return platform::renameReplacing(entry, folder / (kAsidePrefix + hexLower(*random))).has_value();
}

Error blocked(const fs::path& entry) { return Error{kBridgeBlocked + platform::pathText(entry)}; }

// Checks and reads the taken-over entry; the handle is closed when this returns.
Result<std::string> readClaimed(const fs::path& processing, const ClaimHooks* hooks) {
    auto entry = platform::lookupEntry(processing);
    if (!entry || entry->kind != platform::FileKind::Regular || entry->size > kMaxRequestFileBytes)
        return fail(kInvalidRequestFile);
    if (hooks && hooks->afterLookup) hooks->afterLookup(processing);

    auto file = platform::ReadOnlyFile::open(processing, platform::Links::Refuse);
    if (!file) return std::unexpected(file.error());

    auto before = file->meta();
    if (!before || before->kind != platform::FileKind::Regular || before->id != entry->id)
        return fail(kRequestFileReplaced);

    // One byte beyond the limit shows that the file is too large.
    std::string bytes(kMaxRequestFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = file->read(bytes.data() + got, bytes.size() - got);
        if (!n) return fail(kInvalidRequestFile);
        if (*n == 0) break;
        got += *n;
    }
    if (got > kMaxRequestFileBytes) return fail(kInvalidRequestFile);
    bytes.resize(got);
    if (hooks && hooks->afterRead) hooks->afterRead(processing);

    auto after = file->meta();
    if (!after || got != before->size || after->size != before->size || after->modified != before->modified)
        return fail(kRequestChanged);
    return bytes;
}

}  // namespace

bool isBridgeBlocked(const Error& e) { return e.text.starts_with(kBridgeBlocked); }

Result<std::optional<std::string>> claimBridgeRequest(const fs::path& folder, const ClaimHooks* hooks) {
    const fs::path request = folder / kRequestFileName;
    const fs::path processing = folder / kProcessingFileName;

    auto renamed = platform::renameReplacing(request, processing);
    if (!renamed) {
        // A folder at either name would refuse every hand-off from now on: it is moved aside.
        if (isFolder(processing)) {
            if (!moveAside(folder, processing)) return std::unexpected(blocked(processing));
            renamed = platform::renameReplacing(request, processing);
        }
        if (!renamed && isFolder(request)) {
            if (!moveAside(folder, request)) return std::unexpected(blocked(request));
            return std::optional<std::string>{};
        }
        if (!renamed) return std::unexpected(renamed.error());
    }
    if (!*renamed) return std::optional<std::string>{};

    auto bytes = readClaimed(processing, hooks);
    // Gone on every way out: deleted, or, when a folder that is not empty came in, moved aside.
    if (!platform::removeEntry(processing) && isFolder(processing) && !moveAside(folder, processing))
        return std::unexpected(blocked(processing));
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

void cleanupBridgeFiles(const fs::path& folder) {
    auto names = platform::listNames(folder);
    if (!names) return;
    for (const auto& name : *names) {
        if (name == kRequestFileName || name == kProcessingFileName || patterns::isAnswerFileName(name))
            (void)platform::removeEntry(folder / name);
    }
}

Result<std::string> bridgeResponse(std::string_view statusLine) {
    if (!patterns::isStatusLine(statusLine)) return fail(kUnsafeBridgeResponse);
    std::string script = "function PreloadFiles takes nothing returns nothing\ncall BlzSetAbilityTooltip(";
    script += std::to_string(kAnswerAbility);
    script += ",\"";
    script += statusLine;
    script += "\",0)\nendfunction\n";
    return script;
}

Status writeBridgeRaw(const ContextPtr& ctx, const fs::path& folder, std::string_view id, std::string_view script) {
    auto answerCtx = Context::withTimeout(ctx, kAnswerPatience);
    const CancelOnExit cancelOnExit(answerCtx);

    for (int n = 0; n < kAnswerCopies; ++n) {
        std::string stem = std::string(id) + "-" + std::to_string(n);
        fs::path target = folder / (stem + ".pld");
        fs::path temp = folder / (stem + ".tmp");
        // The rename replaces the old copy, which the map may still read, only once the new one is
        // whole and flushed. A copy that a scanner holds is waited for; one that still cannot be
        // written fails the answer, as the map must not read a mix of old and new copies.
        if (auto copied = platform::writeFileDurably(temp, target, script, {answerCtx, kCopyPatience}); !copied) {
            return copied;
        }
    }
    return {};
}

Status writeBridgeResponses(const ContextPtr& ctx, const fs::path& folder, std::string_view id,
                            std::string_view statusLine) {
    auto script = bridgeResponse(statusLine);
    if (!script) return std::unexpected(script.error());
    return writeBridgeRaw(ctx, folder, id, *script);
}

void removeBridgeAnswers(const fs::path& folder, std::string_view id) {
    for (int n = 0; n < kAnswerCopies; ++n) (void)platform::removeEntry(folder / (std::string(id) + "-" + std::to_string(n) + ".pld"));
}

}  // namespace tolvera
