#include "base/patterns.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace tolvera::patterns {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
// the last one (empty when the text ends with "\n"), as a multi-line "^...$" sees them.
template <class F>
void forEachLine(std::string_view text, F f) {
    for (;;) {
        std::size_t lf = text.find('\n');
        if (!f(text.substr(0, lf))) return;
        if (lf == std::string_view::npos) return;
        text.remove_prefix(lf + 1);
    }
}

std::optional<BridgeRequestLine> matchBridgeRequestLine(std::string_view line) {
    Cursor c{line};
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
              (n.size() == 2 && n[0] >= '1' && n[0] <= '9' && isDigit(n[1])) || n == "100";
    if (!ok) return std::nullopt;
    out.slot = n;
    return out;
}

// The length of the UTF-8 character at the front of `s` as the header's name class takes it
// (any lead byte of a two-, three- or four-byte form followed by its continuation bytes), or 0
// when the front is not such a character or is one of the excluded ASCII characters.
std::size_t nameCharacter(std::string_view s) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return (b < 0x20 || b == '|' || b == '"' || b == '\\') ? 0 : 1;
    std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len == 0 || s.size() < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x80 || c > 0xBF) return 0;
    }
    return len;
}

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
static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                             [](const FoldPair& x, const FoldPair& y) { return x.from < y.from; }));

char32_t simpleFold(char32_t c) {
    auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                               [](const FoldPair& f, char32_t v) { return f.from < v; });
    return it != std::end(kFolds) && it->from == c ? it->to : c;
}

}  // namespace

std::optional<BridgeRequestLine> soleBridgeRequestLine(std::string_view text) {
    std::optional<BridgeRequestLine> found;
    int count = 0;
    forEachLine(text, [&](std::string_view line) {
        if (auto m = matchBridgeRequestLine(line)) {
            found = m;
            ++count;
        }
        return count < 2;
    });
    if (count != 1) return std::nullopt;
    return found;
}

std::optional<ArdenixHeader> matchArdenixHeader(std::string_view line) {
    Cursor c{line};
    ArdenixHeader h;
    if (!c.literal("//TAC1|")) return std::nullopt;
    auto nonce = c.digits(9, 9);
    if (!nonce || !c.literal("|")) return std::nullopt;
    if (c.rest.empty() || (c.rest[0] != 'R' && c.rest[0] != 'L' && c.rest[0] != 'S')) return std::nullopt;
    h.op = c.rest.substr(0, 1);
    c.rest.remove_prefix(1);
    if (!c.literal("|")) return std::nullopt;
    auto slot = c.digits(1, 2);
    if (!slot || !c.literal("|")) return std::nullopt;
    auto level = c.digits(1, 5);
    if (!level || !c.literal("|")) return std::nullopt;
    std::string_view name = c.rest;
    std::size_t count = 0;
    while (!c.atEnd()) {
        std::size_t len = nameCharacter(c.rest);
        if (len == 0 || ++count > 100) return std::nullopt;
        c.rest.remove_prefix(len);
    }
    if (count == 0) return std::nullopt;
    h.nonce = *nonce;
    h.slot = *slot;
    h.level = *level;
    h.name = name;
    return h;
}

std::optional<std::string_view> findArdenixAcknowledgement(std::string_view text) {
    std::optional<std::string_view> nonce;
    forEachLine(text, [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        Cursor c{line};
        if (c.literal("//TACACK|")) {
            auto digits = c.digits(9, 9);
            if (digits && c.atEnd()) nonce = digits;
        }
        return !nonce;
    });
    return nonce;
}

bool isAnswerFileName(std::string_view name) {
    Cursor c{name};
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
    return c.literal("TolveraReforgedCompanion-") && c.digits(1, name.size()) && c.literal(".") &&
           c.digits(1, name.size()) && c.literal(".") && c.digits(1, name.size()) && c.literal(suffix) && c.atEnd();
}
}  // namespace

bool isWindowsReleaseFileName(std::string_view name) { return isReleaseFileName(name, "-windows-amd64.exe"); }
bool isLinuxReleaseFileName(std::string_view name) { return isReleaseFileName(name, "-linux-amd64"); }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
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
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace tolvera::patterns
