#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The file bridge's request: the grammar of its request line and the parse of a request file.
namespace tolvera {

inline constexpr const char* kInvalidRequestSize = "invalid request size";
inline constexpr const char* kInvalidRequest = "invalid request";

inline constexpr std::size_t kMaxRequestBytes = 4'096;

// The line's grammar is written as an expression once, in tests/support/pattern_oracles.hpp
// (oracle::bridgeRequest), which the table test and the fuzzer hold this matcher to.
struct BridgeRequestLine {
    std::string_view id;    // nine digits
    std::string_view op;    // PING, SLOTS, or LOAD/BUY/SAVE with its number
    std::string_view slot;  // the number after LOAD/BUY/SAVE; empty for PING and SLOTS
};
// The one line of `text` that is a request line and that its "\n" ends (a line the end of the
// text ends is not whole); nothing when no line is, or when more than one is. The views are into
// `text`.
std::optional<BridgeRequestLine> soleBridgeRequestLine(std::string_view text);

struct ParsedBridgeRequest {
    std::string id;    // nine digits
    std::string op;    // the operation word as written, e.g. SAVE12
    std::int64_t slot = 0;  // 0 for PING and SLOTS
    bool operator==(const ParsedBridgeRequest&) const = default;
};

// The sole request line (soleBridgeRequestLine) of a request file of 1 to 4,096 bytes.
Result<ParsedBridgeRequest> parseBridgeRequest(std::string_view bytes);

}  // namespace tolvera
