#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ardenix/ardenix_bridge.hpp"
#include "support/ardenix_test_support.hpp"

namespace tolvera {
namespace {

using test::preloadFile;

// Repeats a whole byte sequence, which the count constructor of std::string can't do for a
// three-byte character. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kHangul = "가";  // three bytes in UTF-8
// The longest code that is accepted; the tables pair it with a 128-byte code that is refused.
const std::string kCode127(127, 'A');

// One row of the parser table. When error is set, the numbers below it are not read, so refused
// rows leave them at their defaults.
struct ParseCase {
    std::string name;
    std::string bytes;
    std::string error;  // empty: parses
    std::int64_t slot = 0;
    std::int64_t level = 0;
    std::size_t codes = 0;
};

// Two error texts separate two stages. "invalid header" means the header line has the wrong shape,
// "invalid request" that the shape fits but a value or the set of lines does not. Slot "001" has
// too many digits and fails on shape, while "00" and "11" fit the shape and fail on the range 1 to
// 10. In the same way level 100000 fails on its six digits, but a save with level 10001 fails on
// range.
std::vector<ParseCase> parseCases() {
    std::vector<std::string> thirty(30, "//CODE|" + kCode127);
    std::vector<std::string> thirtyOne(31, "//CODE|A");
    // Puts the header ahead of the code lines and wraps the result with preloadFile. The default
    // header is a valid save, so a row that passes bad codes can fail only because of them.
    auto save = [](std::vector<std::string> extra, std::string header = "//TAC1|123456789|S|1|5|Hero") {
        extra.insert(extra.begin(), header);
        return preloadFile(extra);
    };
    std::vector<std::string> thirtyLines = thirty;
    // Names are limited by characters, not bytes: 100 Hangul characters are 300 bytes and pass,
    // while 101 ASCII letters are 101 bytes and fail. In the size rows the header with its newline
    // is 28 bytes, so 16384 - 28 filler bytes reach the limit exactly and one more byte changes
    // the outcome to "request too large". Levels depend on the operation: a load takes 0 and
    // 99999, a save takes 1 to 10000.
    return {
        {"lf_minimal", "//TAC1|123456789|R|1|0|Hero\n", "", 1, 0, 0},
        {"no_final_newline", "//TAC1|123456789|R|1|0|Hero", "", 1, 0, 0},
        {"crlf_minimal", "//TAC1|123456789|R|1|0|Hero\r\n", "", 1, 0, 0},
        {"lone_cr_at_end_breaks_header", "//TAC1|123456789|R|1|0|Hero\r", "invalid header"},
        {"preload_shape_list", preloadFile({"//TAC1|123456789|R|1|0|Hero"}), "", 1, 0, 0},
        {"slot_05_is_5", "//TAC1|123456789|L|05|0|Hero\n", "", 5, 0, 0},
        {"slot_10", "//TAC1|123456789|L|10|0|Hero\n", "", 10, 0, 0},
        {"slot_00", "//TAC1|123456789|L|00|0|Hero\n", "invalid request"},
        {"slot_0", "//TAC1|123456789|L|0|0|Hero\n", "invalid request"},
        {"slot_11", "//TAC1|123456789|L|11|0|Hero\n", "invalid request"},
        {"slot_three_digits", "//TAC1|123456789|L|001|0|Hero\n", "invalid header"},
        {"load_level_0", "//TAC1|123456789|L|1|0|Hero\n", "", 1, 0, 0},
        {"load_level_99999", "//TAC1|123456789|L|1|99999|Hero\n", "", 1, 99999, 0},
        {"level_six_digits", "//TAC1|123456789|L|1|100000|Hero\n", "invalid header"},
        {"save_level_10000", save({"//CODE|A"}, "//TAC1|123456789|S|1|10000|Hero"), "", 1, 10000, 1},
        {"save_level_10001", save({"//CODE|A"}, "//TAC1|123456789|S|1|10001|Hero"), "invalid request"},
        {"save_level_0", save({"//CODE|A"}, "//TAC1|123456789|S|1|0|Hero"), "invalid request"},
        {"save_30_codes_of_127", save(thirtyLines), "", 1, 5, 30},
        {"save_31_codes", save(thirtyOne), "invalid request"},
        {"save_code_128_bytes", save({"//CODE|" + std::string(128, 'A')}), "invalid request"},
        {"save_empty_code_line", save({"//CODE|A", "//CODE|"}), "invalid request"},
        {"save_non_ascii_code", save({"//CODE|AB\xC3\xA9"}), "invalid request"},
        {"save_code_with_quote", save({"//CODE|A\"B"}), "invalid request"},
        {"save_code_with_space", save({"//CODE|A B"}), "invalid request"},
        {"save_without_codes", save({}), "invalid request"},
        {"list_with_code_line", "//TAC1|123456789|R|1|0|Hero\n//CODE|A\n", "invalid request"},
        {"load_with_code_line", "//TAC1|123456789|L|1|0|Hero\n//CODE|A\n", "invalid request"},
        {"name_100_hangul", "//TAC1|123456789|R|1|0|" + repeat(kHangul, 100) + "\n", "", 1, 0, 0},
        {"name_101_hangul", "//TAC1|123456789|R|1|0|" + repeat(kHangul, 101) + "\n", "invalid header"},
        {"name_101_ascii", "//TAC1|123456789|R|1|0|" + std::string(101, 'a') + "\n", "invalid header"},
        {"name_with_pipe", "//TAC1|123456789|R|1|0|He|ro\n", "invalid header"},
        {"name_with_quote", "//TAC1|123456789|R|1|0|He\"ro\n", "invalid header"},
        {"name_with_backslash", "//TAC1|123456789|R|1|0|He\\ro\n", "invalid header"},
        {"name_with_tab", "//TAC1|123456789|R|1|0|He\tro\n", "invalid header"},
        {"name_not_utf8", "//TAC1|123456789|R|1|0|He\xFFro\n", "invalid header"},
        {"name_surrogate_bytes", "//TAC1|123456789|R|1|0|He\xED\xA0\x80ro\n", "invalid header"},
        {"name_overlong_slash", "//TAC1|123456789|R|1|0|He\xC0\xAFro\n", "invalid header"},
        {"name_beyond_unicode", "//TAC1|123456789|R|1|0|He\xF4\x90\x80\x80ro\n", "invalid header"},
        {"name_cut_sequence", "//TAC1|123456789|R|1|0|He\xEA\xB0\n", "invalid header"},
        {"name_four_byte_character", "//TAC1|123456789|R|1|0|He\xF0\x9F\x98\x80\n", "", 1, 0, 0},
        {"empty_name", "//TAC1|123456789|R|1|0|\n", "invalid header"},
        {"nonce_eight_digits", "//TAC1|12345678|R|1|0|Hero\n", "invalid header"},
        {"op_lower_case", "//TAC1|123456789|r|1|0|Hero\n", "invalid header"},
        {"op_other", "//TAC1|123456789|X|1|0|Hero\n", "invalid header"},
        {"leading_text_is_not_a_header", " //TAC1|123456789|R|1|0|Hero\n", "invalid request"},
        {"no_header", preloadFile({"//CODE|A"}), "invalid request"},
        {"empty_file", "", "invalid request"},
        {"two_headers", "//TAC1|123456789|R|1|0|Hero\n//TAC1|123456789|R|1|0|Hero\n", "invalid request"},
        {"broken_second_header", "//TAC1|123456789|R|1|0|Hero\n//TAC1|123456789|R|1|0|\n", "invalid header"},
        {"ack_and_script_lines_ignored",
         preloadFile({"//TACACK|123456789", "//TAC1|123456789|L|2|0|Hero", "//TACAC", "// note"}), "", 2, 0, 0},
        {"exactly_16384_bytes", "//TAC1|123456789|R|1|0|Hero\n" + std::string(16384 - 28, 'x'), "", 1, 0, 0},
        {"16385_bytes", "//TAC1|123456789|R|1|0|Hero\n" + std::string(16385 - 28, 'x'), "request too large"},
    };
}

// Each passing row must use the number 123456789, because the loop compares the nonce with that
// constant and not with a table field.
TEST(ArdenixParse, CasesTable) {
    for (const auto& c : parseCases()) {
        SCOPED_TRACE(c.name);
        auto r = parseArdenixRequest(c.bytes);
        if (!c.error.empty()) {
            // An ASSERT leaves the test function on failure, so error() is not read from a
            // successful result; the rows after it are then not run.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
            // A refused result holds no request, so the field checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->nonce, "123456789");
        EXPECT_EQ(r->slot, c.slot);
        EXPECT_EQ(r->level, c.level);
        EXPECT_EQ(r->codes.size(), c.codes);
    }
}

// Line endings must not leak into the parsed values: a carriage return left on a code or on the
// name would make the requests unequal. The preloadFile form has to give that same request too.
TEST(ArdenixParse, CrLfAndLfFilesGiveTheSameRequest) {
    std::string lf = "//TAC1|000000042|S|7|321|플레이어\n//CODE|Ab1\n//CODE|x~!\n";
    std::string crlf = "//TAC1|000000042|S|7|321|플레이어\r\n//CODE|Ab1\r\n//CODE|x~!\r\n";
    auto a = parseArdenixRequest(lf);
    auto b = parseArdenixRequest(crlf);
    auto c = parseArdenixRequest(preloadFile({"//TAC1|000000042|S|7|321|플레이어", "//CODE|Ab1", "//CODE|x~!"}));
    // Checked before the dereferences below, which need a value in each result.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
    EXPECT_EQ(a->op, "S");
    EXPECT_EQ(a->playerName, "플레이어");
    EXPECT_EQ(a->codes, (std::vector<std::string>{"Ab1", "x~!"}));
}

TEST(ArdenixParse, CodesKeepFileOrderAndEveryAlphabetCharacter) {
    // The whole default alphabet except the characters that the game's Preload would alter.
    std::string all = "!#$%&()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_abcdefghijklmnopqrstuvwxyz{|}~";
    // The text has 90 characters and is cut after "_", so the second code is the lower-case
    // letters followed by "{|}~". Its "|" must stay in the code, although the same character ends
    // the //CODE tag. The four printable ASCII characters left out, besides the space, are both
    // quotes, the backslash and the backtick.
    auto r = parseArdenixRequest("//TAC1|123456789|S|1|1|n\n//CODE|" + all.substr(0, 60) + "\n//CODE|" + all.substr(60) + "\n");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->codes, (std::vector<std::string>{all.substr(0, 60), all.substr(60)}));
}

// Checks the code rules without a file around them: 1 to 30 codes, each 1 to 127 bytes long. The
// "nul" row passes the length 3 explicitly, since a string built from the bare literal would stop
// at the zero byte and become the valid code "A".
TEST(ArdenixCodes, Limits) {
    struct Case {
        std::string name;
        std::vector<std::string> codes;
        bool valid;
    } cases[] = {
        {"one", {"A"}, true},
        {"thirty_of_127", std::vector<std::string>(30, kCode127), true},
        {"none", {}, false},
        {"thirty_one", std::vector<std::string>(31, "A"), false},
        {"128_bytes", {std::string(128, 'A')}, false},
        {"empty_code", {"A", ""}, false},
        {"backslash", {"A\\"}, false},
        {"double_quote", {"\""}, false},
        {"nul", {std::string("A\0B", 3)}, false},
        {"del", {"A\x7f"}, false},
        {"latin1", {"\xE9"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(validArdenixCodes(c.codes), c.valid) << c.name;
}

// An acknowledgement counts only when its line is exactly the tag and nine digits, so one trailing
// space already gives nullopt. A header tag suppresses it even in the middle of a line, as in
// "x//TAC1|", where no valid header exists. The parser in turn skips acknowledgement lines, so a
// file with both is handled as a request.
TEST(ArdenixAcknowledgement, FindsTheFirstAckOnlyWithoutAHeader) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> nonce;
    } cases[] = {
        {"lf", "//TACACK|123456789\n", "123456789"},
        {"crlf", "//TACACK|123456789\r\n", "123456789"},
        {"no_newline", "//TACACK|123456789", "123456789"},
        {"preload_shape", preloadFile({"//TACACK|000000007"}), "000000007"},
        {"first_of_two", "//TACACK|111111111\n//TACACK|222222222\n", "111111111"},
        {"with_header_is_a_request", preloadFile({"//TACACK|123456789", "//TAC1|123456789|R|1|0|Hero"}), std::nullopt},
        {"header_tag_anywhere", "//TACACK|123456789\nx//TAC1|\n", std::nullopt},
        {"eight_digits", "//TACACK|12345678\n", std::nullopt},
        {"trailing_text", "//TACACK|123456789 \n", std::nullopt},
        {"leading_text", " //TACACK|123456789\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ardenixAcknowledgement(c.bytes), c.nonce) << c.name;
}

// Arguments for one accept call. The default codes "AB" and "C" are chosen so that another split,
// "A" and "BC", joins to the same "ABC".
struct Req {
    std::string nonce = "123456789", op = "S", name = "Hero";
    std::int64_t slot = 1, level = 5;
    std::vector<std::string> codes{"AB", "C"};
};

// Takes the guard by reference because accept records the number. The result has three outcomes:
// true for a new number, false for a repeat with the same content, and an error for changed
// content or a full guard.
Result<bool> accept(ardenixSeen& g, const Req& r) { return g.accept(r.nonce, r.op, r.name, r.slot, r.level, r.codes); }

TEST(ArdenixSeen, AcceptsOnceThenRecognisesRepeatsAndRefusesChangedContent) {
    ardenixSeen g;
    Req r;
    ASSERT_EQ(accept(g, r), true);
    EXPECT_EQ(accept(g, r), false);  // repeat: no error

    struct Change {
        std::string name;
        Req req;
    };
    std::vector<Change> changes;
    changes.push_back({"level", r});
    changes.back().req.level = 6;
    changes.push_back({"slot", r});
    changes.back().req.slot = 2;
    changes.push_back({"op", r});
    changes.back().req.op = "L";
    changes.push_back({"name", r});
    changes.back().req.name = "hero";
    changes.push_back({"codes", r});
    changes.back().req.codes = {"AB", "D"};
    for (const auto& c : changes) {
        auto a = accept(g, c.req);
        ASSERT_FALSE(a.has_value()) << c.name;
        EXPECT_EQ(a.error().text, "동일 요청 번호의 내용이 변경되어 차단했습니다") << c.name;
    }
    EXPECT_EQ(g.size(), 1u);
}

// Both requests of a pair share the default number; with different numbers the second would simply
// be new. Slot 1 with level 23 and slot 12 with level 3 both run together as "123".
TEST(ArdenixSeen, FieldBoundariesAreKeptApart) {
    // Without the separators "1|23" and "12|3" or "ab|c" and "a|bc" would be one content.
    ardenixSeen g;
    Req a;
    a.slot = 1;
    a.level = 23;
    ASSERT_EQ(accept(g, a), true);
    Req b = a;
    b.slot = 12;
    b.level = 3;
    EXPECT_FALSE(accept(g, b).has_value());

    // A second guard is needed because the first already holds this number with other content and
    // would refuse the request for that reason.
    ardenixSeen h;
    Req c;
    c.name = "ab";
    c.codes = {"c"};
    ASSERT_EQ(accept(h, c), true);
    Req d = c;
    d.name = "a";
    d.codes = {"bc"};
    EXPECT_FALSE(accept(h, d).has_value());
}

TEST(ArdenixSeen, CodesCountAsAListNotAsTheirJoinedText) {
    struct Case {
        std::vector<std::string> codes;
        bool repeat;  // else refused as changed content
    };
    const std::vector<Case> cases = {
        {{"ab", "c"}, true},
        {{"a", "bc"}, false},
        {{"abc"}, false},
        {{"ab", "", "c"}, false},
        {{"c", "ab"}, false},
        {{"ab", "d"}, false},
    };
    for (const auto& c : cases) {
        ardenixSeen g;
        Req first;
        first.codes = {"ab", "c"};
        ASSERT_EQ(accept(g, first), true);
        Req again = first;
        again.codes = c.codes;
        auto a = accept(g, again);
        const std::string name = ::testing::PrintToString(c.codes);
        if (c.repeat) {
            EXPECT_EQ(a, false) << name;
        } else {
            ASSERT_FALSE(a.has_value()) << name;
            EXPECT_EQ(a.error().text, "동일 요청 번호의 내용이 변경되어 차단했습니다") << name;
        }
    }
}

// Capacity is 8192 numbers, and a full guard refuses new ones instead of dropping old ones, which
// would let an old request be accepted again.
TEST(ArdenixSeen, FullGuardRefusesNewNumbersButStillKnowsRecordedOnes) {
    ardenixSeen g;
    Req r;
    for (int i = 0; i < 8192; ++i) {
        // Starting at 100000000 keeps each number at nine digits and ends at 100008191, so
        // 999999999 below is certain to be new.
        r.nonce = std::to_string(100000000 + i);
        ASSERT_EQ(accept(g, r), true);
    }
    EXPECT_EQ(g.size(), 8192u);
    r.nonce = "999999999";
    auto full = accept(g, r);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().text, "요청 보호 기록이 가득 찼습니다. 게임 종료 후 보조프로그램을 다시 실행하세요");

    // Number 100000005 was recorded when i was 5. It must still be recognised as a repeat, and
    // after the level change it must give the changed-content error, not the full one, so the
    // recorded numbers are consulted before the capacity.
    r.nonce = "100000005";
    EXPECT_EQ(accept(g, r), false);
    r.level = 99;
    auto changed = accept(g, r);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text, "동일 요청 번호의 내용이 변경되어 차단했습니다");
    EXPECT_EQ(g.size(), 8192u);
}

}  // namespace
}  // namespace tolvera
