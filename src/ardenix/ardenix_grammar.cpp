/*
 * Matches the request header and the acknowledgement line by moving a cursor over one line and
 * returning views into it, so a result must not outlive the text it came from. Numbers stay digit
 * text here; parseArdenixRequest converts them, checks their ranges and checks the name's UTF-8.
 */
#include "ardenix/ardenix_grammar.hpp"

#include "ardenix/ardenix_operations.hpp"
#include "base/patterns.hpp"

namespace tolvera {
namespace {

// The length of the name character at the front of `s`, or 0 when the front is none: the class
// takes any UTF-8 character but \x00 to \x1f, "|", '"' and "\".
std::size_t nameCharacter(std::string_view s) {
    // Reads the first byte unchecked, so `s` must not be empty; the loop in matchArdenixHeader
    // tests atEnd first.
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80 && (b < 0x20 || b == '|' || b == '"' || b == '\\')) return 0;
    return patterns::classCharacterLength(s);
}

}  // namespace

std::optional<ArdenixHeader> matchArdenixHeader(std::string_view line) {
    patterns::Cursor c{line};
    ArdenixHeader h;
    if (!c.literal(kArdenixHeaderTag)) return std::nullopt;
    auto nonce = c.digits(9, 9);
    if (!nonce || !c.literal("|")) return std::nullopt;
    // Only a letter with a row in the operations table passes, which lets parseArdenixRequest use
    // that row without a null test.
    if (c.rest.empty() || !ardenixOperation(c.rest.substr(0, 1))) return std::nullopt;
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
    patterns::forEachLine(text, [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        patterns::Cursor c{line};
        if (c.literal("//TACACK|")) {
            auto digits = c.digits(9, 9);
            // Nine digits followed by anything else do not count, and the search goes on.
            if (digits && c.atEnd()) nonce = digits;
        }
        return !nonce;
    });
    return nonce;
}

}  // namespace tolvera
