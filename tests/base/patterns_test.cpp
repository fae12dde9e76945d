// The hand-written matchers against RE2, the regular-expression library they replace, as the
// oracle: every case of the tables goes through both, and must also give the expected answer.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/patterns.hpp"
#include "support/pattern_oracles.hpp"

namespace tolvera {
namespace {

using namespace std::string_literals;

TEST(Patterns, WholeNameAndLineShapes) {
    struct Case {
        const RE2& re;
        bool (*matcher)(std::string_view);
        std::string text;
        bool match;
    };
    const std::string longStatus(160, 'A');
    const std::vector<Case> cases = {
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-0.pld", true},
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-39.tmp", true},
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-100.pld", false},
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-.pld", false},
        {oracle::answerFileName(), patterns::isAnswerFileName, "12345678-1.pld", false},
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-1.pldx", false},
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-1.PLD", false},
        {oracle::answerFileName(), patterns::isAnswerFileName, "123456789-1.pld\n", false},
        {oracle::answerFileName(), patterns::isAnswerFileName, "request.pld", false},
        {oracle::statusLine(), patterns::isStatusLine, "OK|123456789|LOAD3|1|2|3", true},
        {oracle::statusLine(), patterns::isStatusLine, "ERROR|123456789|MAP_CHANGED", true},
        {oracle::statusLine(), patterns::isStatusLine, "-|_", true},
        {oracle::statusLine(), patterns::isStatusLine, longStatus, true},
        {oracle::statusLine(), patterns::isStatusLine, longStatus + "A", false},
        {oracle::statusLine(), patterns::isStatusLine, "", false},
        {oracle::statusLine(), patterns::isStatusLine, "OK|lower", false},
        {oracle::statusLine(), patterns::isStatusLine, "OK \"", false},
        {oracle::statusLine(), patterns::isStatusLine, "OK\n", false},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.11-windows-amd64.exe", true},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-10.20.300-windows-amd64.exe", true},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1-windows-amd64.exe", false},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.11-linux-amd64", false},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.11-windows-amd64.exe.bak", false},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "../TolveraReforgedCompanion-0.1.11-windows-amd64.exe", false},
        {oracle::windowsReleaseFileName(), patterns::isWindowsReleaseFileName, "TolveraReforgedCompanion-0.1.x-windows-amd64.exe", false},
        {oracle::linuxReleaseFileName(), patterns::isLinuxReleaseFileName, "TolveraReforgedCompanion-0.1.11-linux-amd64", true},
        {oracle::linuxReleaseFileName(), patterns::isLinuxReleaseFileName, "TolveraReforgedCompanion-0..11-linux-amd64", false},
        {oracle::linuxReleaseFileName(), patterns::isLinuxReleaseFileName, "TolveraReforgedCompanion-0.1.11-linux-amd64/x", false},
        {oracle::linuxReleaseFileName(), patterns::isLinuxReleaseFileName, "tolverareforgedcompanion-0.1.11-linux-amd64", false},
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
        EXPECT_EQ(oracle::equalIgnoringCase(c.a, c.b), c.equal) << "the table disagrees with the expression";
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
    for (const auto& a : folding) {
        auto literal = oracle::caselessLiteral(a);
        for (const auto& b : folding) {
            bool ours = patterns::equalIgnoringCase(a, b);
            if (ours != RE2::FullMatch(b, *literal)) FAIL() << hexLower(a) << " / " << hexLower(b) << ": " << ours;
        }
    }
}

}  // namespace
}  // namespace tolvera
