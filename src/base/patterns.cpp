/*
 * Matches short texts against fixed shapes and compares texts without regard to case. The shape
 * matchers run a Cursor through a chain of && steps, each taking its piece off the front, so the
 * first mismatch ends the match. The case comparison decodes both texts a character at a time and
 * looks each character up in a sorted table. Nothing is kept between calls.
 */
#include "base/patterns.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tolvera::patterns {
namespace {

// One character of UTF-8 from the front of `s`, taken off: the standard forms (no overlong
// forms, nothing past U+10FFFF), with encoded surrogates allowed as the expression parser does.
std::optional<char32_t> takeCharacter(std::string_view& s) {
    if (s.empty()) return std::nullopt;
    auto b = static_cast<unsigned char>(s[0]);
    std::size_t len;
    char32_t v;
    char32_t min;
    if (b < 0x80) {
        s.remove_prefix(1);
        return b;
    } else if (b >= 0xC0 && b <= 0xDF) {
        // `min` is the smallest value that needs this length, so the check after the loop refuses
        // overlong forms: C0 80 decodes to 0, below 0x80.
        len = 2, v = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, v = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
        len = 4, v = b & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x80 || c > 0xBF) return std::nullopt;
        v = v << 6 | (c & 0x3F);
    }
    if (v < min || v > 0x10FFFF) return std::nullopt;
    s.remove_prefix(len);
    return v;
}

struct FoldPair {
    char32_t from, to;
};
constexpr FoldPair kFolds[] = {
#include "base/case_fold_table.inc"
};
// simpleFold's binary search needs this order; a table out of order stops the build.
static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                             [](const FoldPair& x, const FoldPair& y) { return x.from < y.from; }));

char32_t simpleFold(char32_t c) {
    auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                               [](const FoldPair& f, char32_t v) { return f.from < v; });
    return it != std::end(kFolds) && it->from == c ? it->to : c;
}

}  // namespace

std::size_t classCharacterLength(std::string_view s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return 1;
    // Lead bytes C0, C1 and F5 upwards give 0. The value itself is not looked at, so E0 80 80
    // counts as 3.
    std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || s.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x80 || c > 0xBF) return 0;
    }
    return len;
}

bool isAnswerFileName(std::string_view name) {
    Cursor c{name};
    // digits() takes the whole run or fails, so "123456789-123.pld" is refused at the second run.
    return c.digits(9, 9) && c.literal("-") && c.digits(1, 2) && (c.literal(".pld") || c.literal(".tmp")) &&
           c.atEnd();
}

bool isStatusLine(std::string_view line) {
    if (line.empty() || line.size() > 160) return false;
    return std::all_of(line.begin(), line.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || isDigit(ch) || ch == '|' || ch == '_' || ch == '-';
    });
}

namespace {
bool isReleaseFileName(std::string_view name, std::string_view suffix) {
    Cursor c{name};
    // A run of digits cannot be longer than the name, so name.size() as the maximum means no upper
    // limit.
    return c.literal("TolveraReforgedCompanion-") && c.digits(1, name.size()) && c.literal(".") &&
           c.digits(1, name.size()) && c.literal(".") && c.digits(1, name.size()) && c.literal(suffix) && c.atEnd();
}
}  // namespace

bool isWindowsReleaseFileName(std::string_view name) { return isReleaseFileName(name, "-windows-amd64.exe"); }
bool isLinuxReleaseFileName(std::string_view name) { return isReleaseFileName(name, "-linux-amd64"); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Byte lengths are not compared first, because characters that fold alike can differ in
    // length: "k" takes one byte, the Kelvin sign U+212A three.
    while (!a.empty()) {
        auto x = takeCharacter(a);
        auto y = takeCharacter(b);
        if (!x || !y || simpleFold(*x) != simpleFold(*y)) return false;
    }
    return b.empty();
}

std::vector<char32_t> foldingCharacters() {
    std::vector<char32_t> out;
    for (const auto& f : kFolds) {
        out.push_back(f.from);
        out.push_back(f.to);
    }
    // Several characters can fold to the same one, and std::unique only drops neighbours, hence
    // the sort first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tolvera::patterns
