#include <string>

#include "bridge/bridge.hpp"
#include "base/patterns.hpp"
#include "platform/files.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

// Deletes the processing file when the claim ends, after the handle has been closed (the handle
// is declared after this guard, so it is destroyed first).
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() { (void)platform::removeEntry(path); }
};

}  // namespace

Result<fs::path> bridgeDirectory() {
    auto home = platform::homeDirectory();
    if (!home || !home->is_absolute()) return fail(kNoDocumentsFolder);
    return *home / "Documents" / "Warcraft III" / "CustomMapData" / "TolveraOnlineTestV3";
}

Result<std::optional<std::string>> claimBridgeRequest(const fs::path& folder, const ClaimHooks* hooks) {
    const fs::path request = folder / kRequestFileName;
    const fs::path processing = folder / kProcessingFileName;

    auto renamed = platform::renameReplacing(request, processing);
    if (!renamed) return std::unexpected(renamed.error());
    if (!*renamed) return std::optional<std::string>{};

    RemoveOnExit removeProcessing{processing};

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
    return std::optional<std::string>(std::move(bytes));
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

Status writeBridgeRaw(const fs::path& folder, std::string_view id, std::string_view script) {
    for (int n = 0; n < kAnswerCopies; ++n) {
        std::string stem = std::string(id) + "-" + std::to_string(n);
        fs::path target = folder / (stem + ".pld");
        fs::path temp = folder / (stem + ".tmp");
        (void)platform::removeEntry(target);
        if (auto written = platform::writeFileDurably(temp, target, script); !written) return written;
    }
    return {};
}

Status writeBridgeResponses(const fs::path& folder, std::string_view id, std::string_view statusLine) {
    auto script = bridgeResponse(statusLine);
    if (!script) return std::unexpected(script.error());
    return writeBridgeRaw(folder, id, *script);
}

void removeBridgeAnswers(const fs::path& folder, std::string_view id) {
    for (int n = 0; n < kAnswerCopies; ++n) (void)platform::removeEntry(folder / (std::string(id) + "-" + std::to_string(n) + ".pld"));
}

}  // namespace tolvera
