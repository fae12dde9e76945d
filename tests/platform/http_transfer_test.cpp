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
    auto timeFor = [](const ContextPtr& ctx, std::chrono::milliseconds limit) {
        HttpRequest request;
        request.timeout = limit;
        return transferTime(*ctx, request);
    };
    EXPECT_EQ(HttpRequest{}.timeout, kHttpTimeout);
    EXPECT_EQ(timeFor(root, 2s).value_or(0ms), 2s);

    auto shortLived = timeFor(Context::withTimeout(root, 1s), 2s);
    ASSERT_TRUE(shortLived);
    EXPECT_LE(*shortLived, 1s);
    EXPECT_GT(*shortLived, 0ms);

    auto ended = Context::withCancel(root);
    ended->cancel();
    const auto past = Context::withDeadline(root, Context::Clock::now() - 1ms);
    for (auto [ctx, limit] : {std::pair{root, 0ms}, {ended, 2s}, {past, 2s}}) {
        auto time = timeFor(ctx, limit);
        ASSERT_FALSE(time);
        EXPECT_EQ(time.error().text, "context ended");
    }
}

}  // namespace
}  // namespace tolvera
