#include <re2/re2.h>

#include <charconv>

#include "bridge/file_bridge.hpp"

namespace tolvera {

const re2::RE2& bridgeRequestPattern() {
    // The line feed is part of the line: the game's Preload output always puts the map's text
    // before more lines of its own, so a request line that ends at the end of the file was cut off
    // (LOAD10 read as LOAD1) and must not match.
    static const re2::RE2 pattern(R"((?m)^//TAO3\|([0-9]{9})\|(PING|SLOTS|(?:LOAD|BUY|SAVE)([1-9][0-9]?|100))\n)");
    return pattern;
}

Result<ParsedBridgeRequest> parseBridgeRequest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxRequestBytes) return fail(kInvalidRequestSize);
    const re2::RE2& pattern = bridgeRequestPattern();
    re2::StringPiece text(bytes.data(), bytes.size());
    re2::StringPiece groups[4];
    ParsedBridgeRequest found;
    int matches = 0;
    std::size_t pos = 0;
    // Matching from an offset keeps the whole text as context, so "^" still means a line start.
    while (pos <= text.size() && pattern.Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups, 4)) {
        if (++matches > 1) return fail(kInvalidRequest);
        found.id = std::string(groups[1]);
        found.op = std::string(groups[2]);
        found.slot = 0;
        if (!groups[3].empty()) std::from_chars(groups[3].data(), groups[3].data() + groups[3].size(), found.slot);
        pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
        if (groups[0].empty()) ++pos;
    }
    if (matches != 1) return fail(kInvalidRequest);
    return found;
}

}  // namespace tolvera
