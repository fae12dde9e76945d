// The Ardenix header and acknowledgement matchers against the expressions they stand for (RE2 as
// the oracle): every case goes through both, and must also give the expected answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ardenix/ardenix_grammar.hpp"
#include "support/pattern_oracles.hpp"

namespace tolvera {
namespace {

using namespace std::string_literals;

TEST(ArdenixGrammar, HeaderAgreesWithTheExpression) {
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
        auto want = oracle::matchArdenixHeader(c.line);
        EXPECT_EQ(want.has_value(), c.match) << "the table disagrees with the expression";
        auto got = matchArdenixHeader(c.line);
        ASSERT_EQ(got.has_value(), c.match);
        if (!got || !want) continue;
        const auto& [nonce, op, slot, level, name] = *want;
        EXPECT_EQ(got->nonce, nonce);
        EXPECT_EQ(got->op, op);
        EXPECT_EQ(got->slot, slot);
        EXPECT_EQ(got->level, level);
        EXPECT_EQ(got->name, c.name);
        EXPECT_EQ(got->name, name);
    }
}

TEST(ArdenixGrammar, AcknowledgementAgreesWithTheExpression) {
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
        EXPECT_EQ(oracle::findArdenixAcknowledgement(c.text), c.nonce) << "the table disagrees with the expression";
        auto got = findArdenixAcknowledgement(c.text);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.nonce);
    }
}

}  // namespace
}  // namespace tolvera
