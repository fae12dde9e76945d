#pragma once

#include <optional>
#include <string_view>

// The grammar of the Ardenix bridge's request header and acknowledgement lines. Results are views
// into the text given.
namespace tolvera {

// What starts a request's header line, and each of its code lines (the rest of the line is the code).
inline constexpr std::string_view kArdenixHeaderTag = "//TAC1|";
inline constexpr std::string_view kArdenixCodeTag = "//CODE|";

// ^//TAC1\|([0-9]{9})\|([RLS])\|([0-9]{1,2})\|([0-9]{1,5})\|([^|"\\\x00-\x1f]{1,100})$
// where [RLS] is the letters of the operations table (ardenix_operations.hpp).
struct ArdenixHeader {
    std::string_view nonce, op, slot, level, name;
};
// The name counts characters, not bytes, as UTF-8 sequences by their lead byte; invalid bytes
// match no character. Like the expression, it does not check for overlong forms, surrogates or
// values past U+10FFFF: that is the caller's check.
std::optional<ArdenixHeader> matchArdenixHeader(std::string_view line);

// (?m)^//TACACK\|([0-9]{9})\r?$ : the nonce of the first acknowledgement line in `text`.
std::optional<std::string_view> findArdenixAcknowledgement(std::string_view text);

}  // namespace tolvera
