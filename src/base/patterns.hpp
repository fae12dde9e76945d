#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// Small matchers over bytes for fixed text shapes, and the pieces they are built from. Each
// matcher accepts exactly what its regular expression accepts under RE2's rules; the expressions
// are written once, in tests/support/pattern_oracles.hpp, which the tests and the fuzzer hold the
// matchers to. Results are views into the text given. The
// bridges' request grammars are built from these pieces in their own rooms (bridge/, ardenix/).
namespace tolvera::patterns {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads from the front of `rest`, taking what it matches off.
struct Cursor {
    std::string_view rest;

    bool literal(std::string_view s) {
        if (!rest.starts_with(s)) return false;
        rest.remove_prefix(s.size());
        return true;
    }
    // Between `min` and `max` digits, as many as there are; the character after them is checked
    // by the caller's next step, so taking them all never loses a match.
    std::optional<std::string_view> digits(std::size_t min, std::size_t max) {
        std::size_t n = 0;
        while (n < rest.size() && isDigit(rest[n])) ++n;
        if (n < min || n > max) return std::nullopt;
        auto out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    }
    bool atEnd() const { return rest.empty(); }
};

// Calls `f` with each line of `text`: the pieces between "\n" characters, and the piece after
// the last one (empty when the text ends with "\n"), as a multi-line "^...$" sees them, until `f`
// returns false.
template <class F>
void forEachLine(std::string_view text, F f) {
    for (;;) {
        std::size_t lf = text.find('\n');
        if (!f(text.substr(0, lf))) return;
        if (lf == std::string_view::npos) return;
        text.remove_prefix(lf + 1);
    }
}

// The length of the UTF-8 character at the front of `s` by its lead byte (a lead byte of a two-,
// three- or four-byte form followed by its continuation bytes), as a negated class of an
// expression takes it; 0 when the front is no such character. ASCII counts as one. Overlong forms,
// surrogates and values past U+10FFFF are not checked here.
std::size_t classCharacterLength(std::string_view s);

// An answer copy's file name, finished or in writing (oracle::answerFileName).
bool isAnswerFileName(std::string_view name);

// A bridge status line: 1 to 160 of A-Z, 0-9, "|", "_" and "-" (oracle::statusLine).
bool isStatusLine(std::string_view line);

// A release's file name for each system (oracle::windowsReleaseFileName, linuxReleaseFileName).
bool isWindowsReleaseFileName(std::string_view name);
bool isLinuxReleaseFileName(std::string_view name);

// `b` equals `a` without regard to letter case, by Unicode simple case folding, character by
// character: the case-insensitive match of `a` taken literally. Text `a` that is not UTF-8 only
// equals itself.
bool equalIgnoringCase(std::string_view a, std::string_view b);
// Every character that simple case folding changes or folds to, in order (for the tests).
std::vector<char32_t> foldingCharacters();

}  // namespace tolvera::patterns
