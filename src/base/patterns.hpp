#pragma once

#include <optional>
#include <string_view>
#include <vector>

// The fixed text shapes that the bridges, the release source and the bridge session accept, as
// small matchers over bytes. Each matcher accepts exactly what its regular expression (kept beside
// it) accepts under RE2's rules; the tests hold the matchers to those expressions. Results are
// views into the text given.
namespace tolvera::patterns {

// (?m)^//TAO3\|([0-9]{9})\|(PING|SLOTS|(?:LOAD|BUY|SAVE)([1-9][0-9]?|100))$
struct BridgeRequestLine {
    std::string_view id;    // nine digits
    std::string_view op;    // PING, SLOTS, or LOAD/BUY/SAVE with its number
    std::string_view slot;  // the number after LOAD/BUY/SAVE; empty for PING and SLOTS
};
// The one line of `text` (lines end at "\n") that is a request line; nothing when no line is,
// or when more than one is.
std::optional<BridgeRequestLine> soleBridgeRequestLine(std::string_view text);

// ^//TAC1\|([0-9]{9})\|([RLS])\|([0-9]{1,2})\|([0-9]{1,5})\|([^|"\\\x00-\x1f]{1,100})$
struct ArdenixHeader {
    std::string_view nonce, op, slot, level, name;
};
// The name counts characters, not bytes, as UTF-8 sequences by their lead byte; invalid bytes
// match no character. Like the expression, it does not check for overlong forms, surrogates or
// values past U+10FFFF: that is the caller's check.
std::optional<ArdenixHeader> matchArdenixHeader(std::string_view line);

// (?m)^//TACACK\|([0-9]{9})\r?$ : the nonce of the first acknowledgement line in `text`.
std::optional<std::string_view> findArdenixAcknowledgement(std::string_view text);

// ^[0-9]{9}-[0-9]{1,2}\.(?:pld|tmp)$
bool isAnswerFileName(std::string_view name);

// ^[A-Z0-9|_-]{1,160}$
bool isStatusLine(std::string_view line);

// ^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-windows-amd64\.exe$
bool isWindowsReleaseFileName(std::string_view name);
// ^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-linux-amd64$
bool isLinuxReleaseFileName(std::string_view name);

// `b` equals `a` without regard to letter case, by Unicode simple case folding, character by
// character: the case-insensitive match of `a` taken literally. Text `a` that is not UTF-8 only
// equals itself.
bool equalIgnoringCase(std::string_view a, std::string_view b);
// Every character that simple case folding changes or folds to, in order (for the tests).
std::vector<char32_t> foldingCharacters();

}  // namespace tolvera::patterns
