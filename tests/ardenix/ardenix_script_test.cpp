/*
 * Pins the script text that ardenixScript writes for a server response, byte for byte, along with
 * the time text and the JSON decoding it relies on. An expected script is put together from
 * kFirst, some line() calls and kLast, beginning with a status row on Adef. Two kinds of failure
 * are kept apart: a failure code or a name mismatch still yields a script with an ERROR status,
 * while malformed input yields an error result and no script.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ardenix/ardenix_bridge.hpp"
#include "base/json_decode.hpp"

namespace tolvera {
namespace {

const std::string kFirst = "function PreloadFiles takes nothing returns nothing\n";
const std::string kLast = "endfunction\n";

// Inserts the text unescaped between double quotes, so a quote or newline in it would end the
// string literal early. That is why the refusal table has codes with such characters.
std::string line(const std::string& ability, const std::string& text) {
    return "call BlzSetAbilityTooltip('" + ability + "',\"" + text + "\",0)\n";
}

// The slot and level set here do not show up in the expected save and load scripts; listing rows
// take theirs from the response.
ardenixRequest request(std::string op, std::string name = "Hero") {
    ardenixRequest r;
    r.nonce = "123456789";
    r.op = std::move(op);
    r.playerName = std::move(name);
    r.slot = 3;
    r.level = 45;
    return r;
}

// Counts newline characters by adding each comparison as 0 or 1, so a last line without a newline
// would not be counted.
int lineCount(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == '\n';
    return n;
}

// On a save the AHbz row carries the new version number.
TEST(ArdenixScript, SaveVersion7) {
    ardenixResponse a;
    a.Version = 7;
    auto s = ardenixScript("", request("S"), a);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(*s, kFirst + line("Adef", "OK|123456789|S") + line("AHbz", "7") + kLast);
}

// On a load the AHbz row carries the number of codes, here 30, and not the version, which is 3.
// Counting Adef as row 0 and AHbz as row 1, code i goes to row i + 2. The order of this list is
// therefore part of the format.
TEST(ArdenixScript, LoadOfThirtyCodesFillsRowsTwoToThirtyOne) {
    const std::vector<std::string> rows = {"AHwe", "AHab", "AHmt", "AHtb", "AHtc", "AHbh", "AHav", "AHhb",
                                           "AHds", "AHre", "AHad", "AOwk", "AOcr", "AOmi", "AOww", "AOcl",
                                           "AOfs", "AOeq", "AOsf", "AOsh", "AOae", "AOre", "AOws", "AEer",
                                           "AEfn", "AEah", "AEtq", "AEbl", "AEim", "AEev"};
    ardenixResponse a;
    // Has to match the name in the request, or the result would be the mismatch script tested
    // further down.
    a.Version = 3;
    a.Name = "Hero";
    std::string expected = kFirst + line("Adef", "OK|123456789|L") + line("AHbz", "30");
    for (int i = 0; i < 30; ++i) {
        a.Codes.push_back("c" + std::to_string(i) + "~{}");
        expected += line(rows[i], a.Codes.back());
    }
    expected += kLast;
    auto s = ardenixScript("", request("L"), a);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(*s, expected);
}

// Each slot gets two rows from the load list above: index slot - 1 for version and level, index
// slot + 9 for hero and time. Slot 3 uses AHmt and AOcr, slot 10 uses AHre and AOsh.
TEST(ArdenixScript, ListingWritesVersionLevelAndHeroTimeRows) {
    ardenixResponse a;
    a.Slots.push_back({.Hero = 678, .UpdatedAt = 0, .Slot = 3, .Version = 12, .Level = 45});
    a.Slots.push_back({.Hero = 5, .UpdatedAt = 32400, .Slot = 10, .Version = 2147483647, .Level = 10000});
    a.Slots.push_back({.Hero = 99999, .UpdatedAt = 1, .Slot = 1, .Version = 1, .Level = 1});
    auto s = ardenixScript("", request("R"), a);
    ASSERT_TRUE(s) << s.error().text;
    // Fields have fixed widths and no separator: version 12 in ten digits and level 45 in five
    // give "000000001200045". Hero 678 becomes "00678" with nothing after it because its time is
    // 0. Slots come out in response order, 3, 10, 1, without sorting.
    EXPECT_EQ(*s, kFirst + line("Adef", "OK|123456789|R") +                           //
                      line("AHmt", "000000001200045") + line("AOcr", "00678") +        //
                      line("AHre", "214748364710000") + line("AOsh", "000051970-01-01 18:00:00") +
                      line("AHwe", "000000000100001") + line("AHad", "999991970-01-01 09:00:01") + kLast);
}

TEST(ArdenixScript, EmptyListingAndEveryFailureAreStatusOnly) {
    auto empty = ardenixScript("", request("R"), {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, kFirst + line("Adef", "OK|123456789|R") + kLast);

    // Filled with data on purpose: once a failure code is given, none of it may reach the script.
    ardenixResponse full;
    full.Version = 9;
    full.Name = "Hero";
    full.Codes = {"A"};
    for (std::string op : {"R", "L", "S"}) {
        auto s = ardenixScript("SERVER_UNAVAILABLE", request(op), full);
        ASSERT_TRUE(s) << op;
        EXPECT_EQ(*s, kFirst + line("Adef", "ERROR|123456789|SERVER_UNAVAILABLE") + kLast);
        EXPECT_EQ(lineCount(*s), 3);
    }
}

// A name that differs only in case counts as another player. The call succeeds, but the script
// holds just the error status, so the codes are not handed over.
TEST(ArdenixScript, LoadForAnotherPlayerIsAMismatchScript) {
    ardenixResponse a;
    a.Version = 4;
    a.Name = "hero";  // letter case differs
    a.Codes = {"A"};
    auto s = ardenixScript("", request("L", "Hero"), a);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(*s, kFirst + line("Adef", "ERROR|123456789|PLAYER_NAME_MISMATCH") + kLast);
}

// Each case breaks one rule and names the exact error. A bad nonce is refused even when a failure
// code is given, since the error status carries the nonce as well.
TEST(ArdenixScript, RefusalsTable) {
    // Puts a valid slot 1 before the entry under test, so setting that entry's slot to 1 makes a
    // duplicate.
    auto slot = [](ardenixSlot s) {
        ardenixResponse a;
        a.Slots.push_back({.Hero = 1, .UpdatedAt = 0, .Slot = 1, .Version = 1, .Level = 1});
        a.Slots.push_back(s);
        return a;
    };
    auto load = [](std::int64_t version, std::vector<std::string> codes) {
        ardenixResponse a;
        a.Version = version;
        a.Name = "Hero";
        a.Codes = std::move(codes);
        return a;
    };
    auto save = [](std::int64_t version) {
        ardenixResponse a;
        a.Version = version;
        return a;
    };
    // Valid as it stands, which leaves the changed field as the sole cause of a refusal.
    // Designated initialisers must follow the declaration order of the struct.
    ardenixSlot ok{.Hero = 0, .UpdatedAt = 0, .Slot = 2, .Version = 1, .Level = 1};
    struct Case {
        std::string name;
        std::string code;
        ardenixRequest req;
        ardenixResponse answer;
        std::string error;
    };
    auto withNonce = [](std::string nonce) {
        auto r = request("S");
        r.nonce = std::move(nonce);
        return r;
    };
    // Copies the valid slot before f changes it, so the cases do not affect one another.
    auto s = [&](auto f) {
        ardenixSlot v = ok;
        f(v);
        return slot(v);
    };
    // A lower-case operation fails on its characters as "unsafe header"; "X" and "SS" get past
    // that and fail as "invalid op". The version limit is 2147483647, the largest signed 32-bit
    // value, which also fits the ten digits of a listing row. Time 253402300800 is the first
    // second of the year 10000 in UTC and is refused.
    std::vector<Case> cases = {
        {"nonce_eight_digits", "", withNonce("12345678"), save(1), "invalid nonce"},
        {"nonce_letters", "SERVER_UNAVAILABLE", withNonce("12345678a"), {}, "invalid nonce"},
        {"code_lower_case", "server", request("S"), {}, "unsafe header"},
        {"code_with_quote", "A\"B", request("S"), {}, "unsafe header"},
        {"code_too_long", std::string(160, 'A'), request("S"), {}, "unsafe header"},
        {"op_lower_case", "", request("s"), save(1), "unsafe header"},
        {"op_other", "", request("X"), save(1), "invalid op"},
        {"op_two_letters", "", request("SS"), save(1), "invalid op"},
        {"load_version_0", "", request("L"), load(0, {"A"}), "invalid codes"},
        {"load_no_codes", "", request("L"), load(1, {}), "invalid codes"},
        {"load_31_codes", "", request("L"), load(1, std::vector<std::string>(31, "A")), "invalid codes"},
        {"load_code_with_quote", "", request("L"), load(1, {"A\""}), "invalid codes"},
        {"load_code_with_newline", "", request("L"), load(1, {"A\n"}), "invalid codes"},
        {"slot_0", "", request("R"), s([](ardenixSlot& v) { v.Slot = 0; }), "invalid slot"},
        {"slot_11", "", request("R"), s([](ardenixSlot& v) { v.Slot = 11; }), "invalid slot"},
        {"slot_repeated", "", request("R"), s([](ardenixSlot& v) { v.Slot = 1; }), "invalid slot"},
        {"version_0", "", request("R"), s([](ardenixSlot& v) { v.Version = 0; }), "invalid slot"},
        {"version_2147483648", "", request("R"), s([](ardenixSlot& v) { v.Version = 2147483648; }), "invalid slot"},
        {"level_0", "", request("R"), s([](ardenixSlot& v) { v.Level = 0; }), "invalid slot"},
        {"level_10001", "", request("R"), s([](ardenixSlot& v) { v.Level = 10001; }), "invalid slot"},
        {"hero_100000", "", request("R"), s([](ardenixSlot& v) { v.Hero = 100000; }), "invalid slot metadata"},
        {"hero_negative", "", request("R"), s([](ardenixSlot& v) { v.Hero = -1; }), "invalid slot metadata"},
        {"time_negative", "", request("R"), s([](ardenixSlot& v) { v.UpdatedAt = -1; }), "invalid slot metadata"},
        {"time_past_9999", "", request("R"), s([](ardenixSlot& v) { v.UpdatedAt = 253402300800; }), "invalid slot metadata"},
        {"save_version_0", "", request("S"), save(0), "invalid version"},
        {"save_version_2147483648", "", request("S"), save(2147483648), "invalid version"},
    };
    for (const auto& c : cases) {
        auto r = ardenixScript(c.code, c.req, c.answer);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
    }
}

// The text is UTC plus nine hours, or 32400 seconds: 54000 + 32400 = 86400, which is midnight of
// the next day. Zero gives an empty text instead of 09:00:00 on the first day. The two leap-year
// rows are the last second of a UTC day, already 08:59:59 on the following day in Korea. The last
// row gets a five-digit year, as the accepted range ends with the year 9999 in UTC.
TEST(ArdenixTimeText, KoreanStandardTime) {
    struct Case {
        std::int64_t t;
        std::string text;
    } cases[] = {
        {0, ""},
        {1, "1970-01-01 09:00:01"},
        {32400, "1970-01-01 18:00:00"},
        {54000, "1970-01-02 00:00:00"},
        {951782399, "2000-02-29 08:59:59"},
        {1709251199, "2024-03-01 08:59:59"},
        {253402268399, "9999-12-31 23:59:59"},
        {253402300799, "10000-01-01 08:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(ardenixTimeText(c.t), c.text) << c.t;
}

// Unknown keys such as "extra" and "more" are ignored and absent keys keep their defaults, so an
// empty object equals a default response. A present key of the wrong type fails the whole decode,
// even inside a slot.
TEST(ArdenixResponse, DecodesLenientlyAndRefusesWrongTypes) {
    auto r = decodeJson<ardenixResponse>(
        R"({"version":5,"level":9,"player_name":"가나","codes":["A","B"],"extra":true,
            "slots":[{"slot":2,"hero":7,"updated_at":100,"version":3,"level":4,"player_name":"x","more":1}]})",
        "bad");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Version, 5);
    EXPECT_EQ(r->Name, "가나");
    EXPECT_EQ(r->Codes, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(r->Slots.size(), 1u);
    EXPECT_EQ(r->Slots[0], (ardenixSlot{.Hero = 7, .UpdatedAt = 100, .Slot = 2, .Version = 3, .Level = 4, .Name = "x"}));

    auto missing = decodeJson<ardenixResponse>("{}", "bad");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, ardenixResponse{});

    // Covers a number among the codes, a string instead of an array, a quoted slot number and a
    // fractional version; none of them may be converted silently.
    for (const char* bad : {R"({"codes":[1]})", R"({"codes":"A"})", R"({"slots":[{"slot":"1"}]})", R"({"version":1.5})"}) {
        auto d = decodeJson<ardenixResponse>(bad, "bad");
        ASSERT_FALSE(d.has_value()) << bad;
    }
}

}  // namespace
}  // namespace tolvera
