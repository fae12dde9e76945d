// The hand-written matchers against RE2, the regular-expression library they replace, as the
// oracle: every case of the tables goes through both, and must also give the expected answer.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/patterns.hpp"

namespace tolvera {
namespace {

using namespace std::string_literals;

// The expressions the matchers stand for, in RE2's syntax.
const RE2& bridgeRequestRe() {
    static const RE2 re(R"((?m)^//TAO3\|([0-9]{9})\|(PING|SLOTS|(?:LOAD|BUY|SAVE)([1-9][0-9]?|100))$)");
    return re;
}
const RE2& ardenixHeaderRe() {
    static const RE2 re(R"re(^//TAC1\|([0-9]{9})\|([RLS])\|([0-9]{1,2})\|([0-9]{1,5})\|([^|"\\\x00-\x1f]{1,100})$)re");
    return re;
}
const RE2& ardenixAckRe() {
    static const RE2 re(R"re((?m)^//TACACK\|([0-9]{9})\r?$)re");
    return re;
}
const RE2& answerFileRe() {
    static const RE2 re(R"(^[0-9]{9}-[0-9]{1,2}\.(?:pld|tmp)$)");
    return re;
}
const RE2& statusLineRe() {
    static const RE2 re(R"(^[A-Z0-9|_-]{1,160}$)");
    return re;
}
const RE2& windowsReleaseRe() {
    static const RE2 re(R"(^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-windows-amd64\.exe$)");
    return re;
}
const RE2& linuxReleaseRe() {
    static const RE2 re(R"(^TolveraReforgedCompanion-[0-9]+\.[0-9]+\.[0-9]+-linux-amd64$)");
    return re;
}

// The multi-line search as the expression does it: every match from left to right, over the
// whole text, so "^" keeps meaning a line start. The answer is the one match, if exactly one.
std::optional<std::vector<std::string>> oracleSoleRequest(std::string_view text) {
    re2::StringPiece whole(text.data(), text.size()), g[4];
    std::optional<std::vector<std::string>> found;
    int matches = 0;
    std::size_t pos = 0;
    while (pos <= whole.size() && bridgeRequestRe().Match(whole, pos, whole.size(), RE2::UNANCHORED, g, 4)) {
        ++matches;
        found = std::vector<std::string>{std::string(g[1]), std::string(g[2]), std::string(g[3])};
        pos = static_cast<std::size_t>(g[0].data() + g[0].size() - whole.data());
        if (g[0].empty()) ++pos;
    }
    if (matches != 1) return std::nullopt;
    return found;
}

bool oracleEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    options.set_max_mem(1 << 22);
    RE2 literal(RE2::QuoteMeta(a), options);
    return literal.ok() && RE2::FullMatch(b, literal);
}

TEST(Patterns, BridgeRequestSearch) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::string>> want;  // id, op, slot
    };
    const std::vector<Case> cases = {
        {"//TAO3|123456789|PING", {{"123456789", "PING", ""}}},
        {"//TAO3|123456789|SLOTS\n", {{"123456789", "SLOTS", ""}}},
        {"noise\n//TAO3|000000001|LOAD3\nmore noise", {{"000000001", "LOAD3", "3"}}},
        {"x\n\n//TAO3|999999999|SAVE100", {{"999999999", "SAVE100", "100"}}},
        {"//TAO3|123456789|BUY99", {{"123456789", "BUY99", "99"}}},
        {"//TAO3|123456789|LOAD10", {{"123456789", "LOAD10", "10"}}},
        // Two request lines, even the same one twice, are no request.
        {"//TAO3|123456789|PING\n//TAO3|123456789|PING", std::nullopt},
        {"//TAO3|123456789|PING\n//TAO3|123456789|LOAD1\n", std::nullopt},
        // A second line that only nearly matches does not count.
        {"//TAO3|123456789|PING\n//TAO3|123456789|LOAD0", {{"123456789", "PING", ""}}},
        {"//TAO3|123456789|LOAD0", std::nullopt},
        {"//TAO3|123456789|LOAD101", std::nullopt},
        {"//TAO3|123456789|LOAD01", std::nullopt},
        {"//TAO3|123456789|LOAD", std::nullopt},
        {"//TAO3|123456789|PING ", std::nullopt},
        {"//TAO3|123456789|PING\r\n", std::nullopt},  // "$" is before "\n" only
        {" //TAO3|123456789|PING", std::nullopt},
        {"//TAO3|12345678|PING", std::nullopt},
        {"//TAO3|1234567890|PING", std::nullopt},
        {"//TAO3|123456789|PINGSLOTS", std::nullopt},
        {"//TAO3|123456789|ping", std::nullopt},
        {"//tao3|123456789|PING", std::nullopt},
        {"a//TAO3|123456789|PING\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {"//TAO3|123456789|PING\0"s, std::nullopt},
        {"\0\n//TAO3|123456789|SAVE7"s, {{"123456789", "SAVE7", "7"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto oracle = oracleSoleRequest(c.text);
        EXPECT_EQ(oracle, c.want) << "the table disagrees with the expression";
        auto got = patterns::soleBridgeRequestLine(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got)
            EXPECT_EQ((std::vector<std::string>{std::string(got->id), std::string(got->op), std::string(got->slot)}),
                      *c.want);
    }
}

TEST(Patterns, ArdenixHeader) {
    const std::string hangul = "\xEC\x95\x84\xEB\xA5\xB4\xEB\x8D\xB4";  // three Hangul syllables
    std::string hundred, hundredOne;
    for (int i = 0; i < 100; ++i) hundred += "\xEA\xB0\x80";  // 100 characters, 300 bytes
    hundredOne = hundred + "a";
    struct Case {
        std::string line;
        bool match;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"//TAC1|123456789|S|1|1|Player", true, "Player"},
        {"//TAC1|123456789|L|10|99999|" + hangul, true, hangul},
        {"//TAC1|123456789|R|07|00000|a b~\x7F", true, "a b~\x7F"},
        {"//TAC1|123456789|S|1|1|" + hundred, true, hundred},
        {"//TAC1|123456789|S|1|1|" + hundredOne, false, ""},
        {"//TAC1|123456789|S|1|1|", false, ""},
        {"//TAC1|123456789|S|1|1|a|b", false, ""},
        {"//TAC1|123456789|S|1|1|a\"b", false, ""},
        {"//TAC1|123456789|S|1|1|a\\b", false, ""},
        {"//TAC1|123456789|S|1|1|a\tb", false, ""},
        {"//TAC1|123456789|S|1|1|a\rb", false, ""},
        {"//TAC1|123456789|S|1|1|a\0b"s, false, ""},
        {"//TAC1|123456789|S|1|1|a\n", false, ""},
        {"//TAC1|123456789|S|123|1|a", false, ""},
        {"//TAC1|123456789|S||1|a", false, ""},
        {"//TAC1|123456789|S|1|123456|a", false, ""},
        {"//TAC1|123456789|X|1|1|a", false, ""},
        {"//TAC1|123456789|SS|1|1|a", false, ""},
        {"//TAC1|12345678|S|1|1|a", false, ""},
        {" //TAC1|123456789|S|1|1|a", false, ""},
        // Bytes that are not UTF-8 are no character of the name.
        {"//TAC1|123456789|S|1|1|\xFF", false, ""},
        {"//TAC1|123456789|S|1|1|\x80", false, ""},
        {"//TAC1|123456789|S|1|1|\xC1\xBF", false, ""},
        {"//TAC1|123456789|S|1|1|\xEA\xB0", false, ""},
        {"//TAC1|123456789|S|1|1|\xF5\x80\x80\x80", false, ""},
        // The expression's class passes these forms (the caller rejects them): an encoded
        // surrogate, an overlong three-byte form and a four-byte value past U+10FFFF.
        {"//TAC1|123456789|S|1|1|\xED\xA0\x80", true, "\xED\xA0\x80"},
        {"//TAC1|123456789|S|1|1|\xE0\x80\xAF", true, "\xE0\x80\xAF"},
        {"//TAC1|123456789|S|1|1|\xF4\x90\x80\x80", true, "\xF4\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string nonce, op, slot, level, name;
        bool oracle = RE2::FullMatch(c.line, ardenixHeaderRe(), &nonce, &op, &slot, &level, &name);
        EXPECT_EQ(oracle, c.match) << "the table disagrees with the expression";
        auto got = patterns::matchArdenixHeader(c.line);
        ASSERT_EQ(got.has_value(), c.match);
        if (!got) continue;
        EXPECT_EQ(got->nonce, nonce);
        EXPECT_EQ(got->op, op);
        EXPECT_EQ(got->slot, slot);
        EXPECT_EQ(got->level, level);
        EXPECT_EQ(got->name, c.name);
        EXPECT_EQ(got->name, name);
    }
}

TEST(Patterns, ArdenixAcknowledgement) {
    struct Case {
        std::string text;
        std::optional<std::string> nonce;
    };
    const std::vector<Case> cases = {
        {"//TACACK|123456789", "123456789"},
        {"//TACACK|123456789\r\n", "123456789"},
        {"junk\r\n//TACACK|000000042\r", "000000042"},
        {"//TACACK|111111111\n//TACACK|222222222\n", "111111111"},  // the first one
        {"//TACACK|12345678\n//TACACK|222222222", "222222222"},
        {"//TACACK|123456789\r\r\n", std::nullopt},
        {"//TACACK|123456789 ", std::nullopt},
        {"x//TACACK|123456789", std::nullopt},
        {"//TACACK|1234567890", std::nullopt},
        {"//tacack|123456789", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string nonce;
        std::optional<std::string> oracle;
        if (RE2::PartialMatch(c.text, ardenixAckRe(), &nonce)) oracle = nonce;
        EXPECT_EQ(oracle, c.nonce) << "the table disagrees with the expression";
        auto got = patterns::findArdenixAcknowledgement(c.text);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.nonce);
    }
}

TEST(Patterns, WholeNameAndLineShapes) {
    struct Case {
        const RE2& re;
        bool (*matcher)(std::string_view);
        std::string text;
        bool match;
    };
    const std::string longStatus(160, 'A');
    const std::vector<Case> cases = {
        {answerFileRe(), patterns::isAnswerFileName, "123456789-0.pld", true},
        {answerFileRe(), patterns::isAnswerFileName, "123456789-39.tmp", true},
        {answerFileRe(), patterns::isAnswerFileName, "123456789-100.pld", false},
        {answerFileRe(), patterns::isAnswerFileName, "123456789-.pld", false},
        {answerFileRe(), patterns::isAnswerFileName, "12345678-1.pld", false},
        {answerFileRe(), patterns::isAnswerFileName, "123456789-1.pldx", false},
        {answerFileRe(), patterns::isAnswerFileName, "123456789-1.PLD", false},
        {answerFileRe(), patterns::isAnswerFileName, "123456789-1.pld\n", false},
        {answerFileRe(), patterns::isAnswerFileName, "request.pld", false},
        {statusLineRe(), patterns::isStatusLine, "OK|123456789|LOAD3|1|2|3", true},
        {statusLineRe(), patterns::isStatusLine, "ERROR|123456789|MAP_CHANGED", true},
        {statusLineRe(), patterns::isStatusLine, "-|_", true},
        {statusLineRe(), patterns::isStatusLine, longStatus, true},
        {statusLineRe(), patterns::isStatusLine, longStatus + "A", false},
        {statusLineRe(), patterns::isStatusLine, "", false},
        {statusLineRe(), patterns::isStatusLine, "OK|lower", false},
        {statusLineRe(), patterns::isStatusLine, "OK \"", false},
        {statusLineRe(), patterns::isStatusLine, "OK\n", false},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.11-windows-amd64.exe", true},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-10.20.300-windows-amd64.exe", true},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1-windows-amd64.exe", false},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.11-linux-amd64", false},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.11-windows-amd64.exe.bak", false},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "../TolveraReforgedCompanion-0.1.11-windows-amd64.exe", false},
        {windowsReleaseRe(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.x-windows-amd64.exe", false},
        {linuxReleaseRe(), patterns::isLinuxReleaseFileName, "TolveraReforgedCompanion-0.1.11-linux-amd64", true},
        {linuxReleaseRe(), patterns::isLinuxReleaseFileName, "TolveraReforgedCompanion-0..11-linux-amd64", false},
        {linuxReleaseRe(), patterns::isLinuxReleaseFileName, "TolveraReforgedCompanion-0.1.11-linux-amd64/x", false},
        {linuxReleaseRe(), patterns::isLinuxReleaseFileName, "tolverareforgedcompanion-0.1.11-linux-amd64", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RE2::PartialMatch(c.text, c.re), c.match) << "the table disagrees with the expression";
        EXPECT_EQ(c.matcher(c.text), c.match);
    }
}

TEST(Patterns, EqualIgnoringCase) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"C:\\Maps\\Tolvera.w3x", "c:\\maps\\TOLVERA.W3X", true},
        {"C:\\Maps\\Tolvera.w3x", "C:\\Maps\\Tolvera.w3m", false},
        {"C:\\Maps\\Tolvera.w3x", "C:\\Maps\\Tolvera.w3x ", false},
        {"abc", "ab", false},
        {"", "", true},
        {"", "a", false},
        {"a.b", "aXb", false},  // taken literally, not as an expression
        {"(x)*", "(X)*", true},
        {"k", "\xE2\x84\xAA", true},                    // KELVIN SIGN
        {"S", "\xC5\xBF", true},                        // LATIN SMALL LETTER LONG S
        {"\xCE\xA3", "\xCF\x82", true},                 // capital sigma, final sigma
        {"\xC3\x9F", "\xE1\xBA\x9E", true},             // sharp s, capital sharp s
        {"\xC3\x9F", "ss", false},                      // simple folding only
        {"\xC4\xB0", "i", false},                       // capital I with dot: no simple folding
        {"\xD0\x94\xD0\xBE\xD0\xBA", "\xD0\xB4\xD0\x9E\xD0\x9A", true},  // Cyrillic
        {"\xEA\xB0\x80", "\xEA\xB0\x80", true},         // Hangul has no case
        {"\xEA\xB0\x80", "\xEA\xB0\x81", false},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret, four bytes
        // Text that is not UTF-8 equals only itself.
        {"a\xFF", "a\xFF", true},
        {"A\xFF", "a\xFF", false},
        {"A", "a\xFF", false},
        {"\xC1\x81", "a", false},  // overlong "A"
        {"a\0b"s, "A\0B"s, true},
        {"a\0b"s, "A\0C"s, false},
        {"\xED\xA0\x80x", "\xED\xA0\x80X", true},  // an encoded surrogate is a literal of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(oracleEqualIgnoringCase(c.a, c.b), c.equal) << "the table disagrees with the expression";
        EXPECT_EQ(patterns::equalIgnoringCase(c.a, c.b), c.equal);
    }
}

// Every character that has other case forms, against every other such character, through both:
// the folding table must be the one the expression library folds by.
TEST(Patterns, EqualIgnoringCaseAgreesOnEveryFoldingCharacter) {
    auto utf8 = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | c >> 6);
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | c >> 12);
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | c >> 18);
            s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    };
    std::vector<std::string> folding;
    for (char32_t c : patterns::foldingCharacters()) folding.push_back(utf8(c));
    ASSERT_FALSE(folding.empty());
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    for (const auto& a : folding) {
        RE2 literal(RE2::QuoteMeta(a), options);
        for (const auto& b : folding) {
            bool ours = patterns::equalIgnoringCase(a, b);
            if (ours != RE2::FullMatch(b, literal)) FAIL() << hexLower(a) << " / " << hexLower(b) << ": " << ours;
        }
    }
}

}  // namespace
}  // namespace tolvera
