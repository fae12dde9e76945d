#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http_transfer.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

// What both clients make of an answer's head: only the service's own answer goes through.
TEST(HttpRules, AnswerHeadTable) {
    struct Case {
        long status;
        bool hasLocation;
        bool cameWithoutTls;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {200, false, false, std::nullopt},
        {200, true, false, std::nullopt},
        {301, true, false, "redirect refused"},
        {302, true, false, "redirect refused"},
        {303, true, false, "redirect refused"},
        {307, true, false, "redirect refused"},
        {308, true, false, "redirect refused"},
        {302, false, false, std::nullopt},  // nowhere to go: the service's own answer
        {304, true, false, std::nullopt},
        {300, true, false, std::nullopt},
        {401, false, false, std::nullopt},
        {407, false, false, "proxy authentication required"},
        {407, false, true, "proxy authentication required"},
        {403, false, true, "proxy refused the connection (HTTP 403)"},
        {302, true, true, "proxy refused the connection (HTTP 302)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.hasLocation ? " with a location" : "") +
                     (c.cameWithoutTls ? " without TLS" : ""));
        auto refused = refusedAnswer(c.status, c.hasLocation, c.cameWithoutTls);
        ASSERT_EQ(refused.has_value(), c.refused.has_value());
        if (refused) EXPECT_EQ(refused->text, *c.refused);
    }
}

TEST(HttpRules, TheExchangeTakesNoLongerThanItsRequestOrItsContext) {
    auto root = Context::background();
    HttpRequest request;
    EXPECT_EQ(transferTime(*root, request), kHttpTimeout);

    request.timeout = 2s;
    EXPECT_EQ(transferTime(*root, request), 2s);

    auto shortLived = Context::withTimeout(root, 1s);
    auto time = transferTime(*shortLived, request);
    ASSERT_TRUE(time);
    EXPECT_LE(*time, 1s);
    EXPECT_GT(*time, 0ms);

    request.timeout = 0ms;
    EXPECT_EQ(transferTime(*root, request), fail("context ended"));

    request.timeout = 2s;
    auto ended = Context::withCancel(root);
    ended->cancel();
    EXPECT_EQ(transferTime(*ended, request), fail("context ended"));
    EXPECT_EQ(transferTime(*Context::withDeadline(root, Context::Clock::now() - 1ms), request), fail("context ended"));
}

}  // namespace
}  // namespace tolvera
