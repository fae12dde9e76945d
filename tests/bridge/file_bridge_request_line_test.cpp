// The file bridge's request-line matcher against the expression it stands for (RE2 as the oracle):
// every case goes through both, and must also give the expected answer.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bridge/file_bridge_request.hpp"
#include "support/pattern_oracles.hpp"

namespace tolvera {
namespace {

using namespace std::string_literals;

TEST(FileBridgeRequestLine, SearchAgreesWithTheExpression) {
    struct Case {
        std::string text;
        std::optional<std::array<std::string, 3>> want;  // id, op, slot
    };
    const std::vector<Case> cases = {
        {"//TAO3|123456789|PING\n", {{"123456789", "PING", ""}}},
        {"//TAO3|123456789|SLOTS\n", {{"123456789", "SLOTS", ""}}},
        {"noise\n//TAO3|000000001|LOAD3\nmore noise", {{"000000001", "LOAD3", "3"}}},
        {"x\n\n//TAO3|999999999|SAVE100\n", {{"999999999", "SAVE100", "100"}}},
        {"//TAO3|123456789|BUY99\n", {{"123456789", "BUY99", "99"}}},
        {"//TAO3|123456789|LOAD10\n", {{"123456789", "LOAD10", "10"}}},
        // A line the end of the file ends may have been cut off (LOAD10 written as far as LOAD1).
        {"//TAO3|123456789|LOAD1", std::nullopt},
        {"x\n//TAO3|123456789|PING", std::nullopt},
        // Two request lines, even the same one twice, are no request.
        {"//TAO3|123456789|PING\n//TAO3|123456789|PING\n", std::nullopt},
        {"//TAO3|123456789|PING\n//TAO3|123456789|LOAD1\n", std::nullopt},
        // A second line that only nearly matches, or is not whole, does not count.
        {"//TAO3|123456789|PING\n//TAO3|123456789|LOAD0\n", {{"123456789", "PING", ""}}},
        {"//TAO3|123456789|PING\n//TAO3|123456789|PING", {{"123456789", "PING", ""}}},
        {"//TAO3|123456789|LOAD0\n", std::nullopt},
        {"//TAO3|123456789|LOAD101\n", std::nullopt},
        {"//TAO3|123456789|LOAD01\n", std::nullopt},
        {"//TAO3|123456789|LOAD\n", std::nullopt},
        {"//TAO3|123456789|PING \n", std::nullopt},
        {"//TAO3|123456789|PING\r\n", std::nullopt},
        {" //TAO3|123456789|PING\n", std::nullopt},
        {"//TAO3|12345678|PING\n", std::nullopt},
        {"//TAO3|1234567890|PING\n", std::nullopt},
        {"//TAO3|123456789|PINGSLOTS\n", std::nullopt},
        {"//TAO3|123456789|ping\n", std::nullopt},
        {"//tao3|123456789|PING\n", std::nullopt},
        {"a//TAO3|123456789|PING\n", std::nullopt},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {"//TAO3|123456789|PING\0\n"s, std::nullopt},
        {"\0\n//TAO3|123456789|SAVE7\n"s, {{"123456789", "SAVE7", "7"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto want = oracle::soleBridgeRequest(c.text);
        EXPECT_EQ(want, c.want) << "the table disagrees with the expression";
        auto got = soleBridgeRequestLine(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            const std::array<std::string, 3> groups{std::string(got->id), std::string(got->op), std::string(got->slot)};
            EXPECT_EQ(groups, *c.want);
        }
    }
}

}  // namespace
}  // namespace tolvera
