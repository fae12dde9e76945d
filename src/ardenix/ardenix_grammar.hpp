#pragma once

#include <optional>
#include <string_view>

// The grammar of the Ardenix bridge's request header and acknowledgement lines. Results are views
// into the text given.
namespace tolvera {

// What starts a request's header line, and each of its code lines (the rest of the line is the code).
inline constexpr std::string_view kArdenixHeaderTag = "//TAC1|";
inline constexpr std::string_view kArdenixCodeTag = "//CODE|";

// Both lines' grammars are written as expressions once, in tests/support/pattern_oracles.hpp
// (oracle::ardenixHeader, oracle::ardenixAcknowledgement), which the table tests and the fuzzer
// hold these matchers to; the operation's letter is one of the operations table's
// (ardenix_operations.hpp).
struct ArdenixHeader {
    std::string_view nonce, op, slot, level, name;
};
// The name counts characters, not bytes, as UTF-8 sequences by their lead byte; invalid bytes
// match no character. Like the expression, it does not check for overlong forms, surrogates or
// values past U+10FFFF: that is the caller's check.
std::optional<ArdenixHeader> matchArdenixHeader(std::string_view line);

// The nonce of the first acknowledgement line in `text`.
std::optional<std::string_view> findArdenixAcknowledgement(std::string_view text);

}  // namespace tolvera
