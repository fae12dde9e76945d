#include <charconv>

#include "bridge/file_bridge.hpp"
#include "base/patterns.hpp"

namespace tolvera {

Result<ParsedBridgeRequest> parseBridgeRequest(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxRequestBytes) return fail(kInvalidRequestSize);
    auto line = patterns::soleBridgeRequestLine(bytes);
    if (!line) return fail(kInvalidRequest);
    ParsedBridgeRequest found;
    found.id = std::string(line->id);
    found.op = std::string(line->op);
    found.slot = 0;
    if (!line->slot.empty()) std::from_chars(line->slot.data(), line->slot.data() + line->slot.size(), found.slot);
    return found;
}

}  // namespace tolvera
