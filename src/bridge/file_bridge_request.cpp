#include "bridge/file_bridge_request.hpp"

#include <charconv>

#include "base/patterns.hpp"

namespace tolvera {
namespace {

std::optional<BridgeRequestLine> matchBridgeRequestLine(std::string_view line) {
    patterns::Cursor c{line};
    BridgeRequestLine out;
    if (!c.literal("//TAO3|")) return std::nullopt;
    auto id = c.digits(9, 9);
    if (!id || !c.literal("|")) return std::nullopt;
    out.id = *id;
    out.op = c.rest;
    if (c.rest == "PING" || c.rest == "SLOTS") return out;
    if (!c.literal("LOAD") && !c.literal("BUY") && !c.literal("SAVE")) return std::nullopt;
    // 1 to 99 without a leading zero, or 100.
    std::string_view n = c.rest;
    bool ok = (n.size() == 1 && n[0] >= '1' && n[0] <= '9') ||
              (n.size() == 2 && n[0] >= '1' && n[0] <= '9' && patterns::isDigit(n[1])) || n == "100";
    if (!ok) return std::nullopt;
    out.slot = n;
    return out;
}

}  // namespace

std::optional<BridgeRequestLine> soleBridgeRequestLine(std::string_view text) {
    // Only lines that their line feed ends count: what follows the last one was cut off.
    const std::size_t lastLf = text.rfind('\n');
    if (lastLf == std::string_view::npos) return std::nullopt;
    text = text.substr(0, lastLf);
    std::optional<BridgeRequestLine> found;
    int count = 0;
    patterns::forEachLine(text, [&](std::string_view line) {
        if (auto m = matchBridgeRequestLine(line)) {
            found = m;
            ++count;
        }
        return count < 2;
    });
    if (count != 1) return std::nullopt;
    return found;
}

Result<ParsedBridgeRequest> parseBridgeRequest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxRequestBytes) return fail(kInvalidRequestSize);
    auto line = soleBridgeRequestLine(bytes);
    if (!line) return fail(kInvalidRequest);
    ParsedBridgeRequest found;
    found.id = std::string(line->id);
    found.op = std::string(line->op);
    found.slot = 0;
    if (!line->slot.empty()) std::from_chars(line->slot.data(), line->slot.data() + line->slot.size(), found.slot);
    return found;
}

}  // namespace tolvera
