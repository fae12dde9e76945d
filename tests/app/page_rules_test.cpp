/*
 * Checks the rules for hosting the page without a window or a real clock. KeptPage carries the
 * page's own values from one page to the next, decides from their busy flag whether a hidden page
 * may go, and writes the script that hands state and values to a new page. RecoveryBudget limits
 * reloads by the time points it is given, and pagePathOn and pageReplyTo decide which addresses
 * belong to the page and what they are answered with. Most tests are tables, so a new rule usually
 * means a new row.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "app/page_rules.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;

TEST(PageRules, AHiddenPageGoesFiveSecondsAfterHidingOnceNoActionOfItRuns) {
    // The wait is not part of mayRelease, which answers true at once in the rows below. It has to
    // be kept apart from that call.
    EXPECT_EQ(kReleaseAfterHidden, 5s);
    struct Case {
        const char* keep;  // the page's last values
        bool shown;
        bool release;
    };
    // Busy counts only when it is the JSON value true: the text "yes" or a missing key leaves the
    // page free to go. A shown page stays in both cases, busy or not.
    const Case cases[] = {
        {R"({"busy":false})", false, true},
        {R"({"busy":true})", false, false},
        {R"({"busy":false})", true, false},
        {R"({"busy":true})", true, false},
        {R"({"busy":"yes"})", false, true},
        {R"({})", false, true},
    };
    for (const auto& c : cases) {
        KeptPage kept;
        kept.takeValues(c.keep);
        EXPECT_EQ(kept.mayRelease(c.shown), c.release) << c.keep << " shown " << c.shown;
    }
    // A page built afresh has no action running, whatever the old one said.
    KeptPage kept;
    kept.takeValues(R"({"busy":true})");
    kept.newPage();
    EXPECT_TRUE(kept.mayRelease(false));
}

TEST(PageRules, AtMostThreeRecoveriesInAnyMinuteAndARefusalIsNotCounted) {
    struct Step {
        std::chrono::seconds at;
        bool allowed;
    };
    // The steps share one budget and must stay in rising order. At 61 s the counted ones are 10,
    // 20 and 61, so 62 s is refused. At 71 s the one at 10 s is 61 s old and drops out, leaving
    // 20, 61 and 71. At 81 s the one at 20 s drops out likewise, and 82 s finds 61, 71 and 81
    // still inside.
    const Step steps[] = {
        {0s, true},   {10s, true},  {20s, true},
        {30s, false},  // the fourth within a minute
        {60s, false},  // the first is exactly a minute old: still inside
        {61s, true},   // the first has left the minute
        {62s, false},
        {71s, true},   // the one at 10 s has left
        {81s, true},   // 20 s has left; the refusals at 30, 60 and 62 s never counted
        {82s, false},
    };
    RecoveryBudget budget;
    // The clock is read once and the steps are added to it, so more than a minute is covered
    // without sleeping.
    const auto origin = RecoveryBudget::Clock::now();
    for (const auto& s : steps) EXPECT_EQ(budget.take(origin + s.at), s.allowed) << s.at.count() << " s";
    EXPECT_EQ(kPageKeepsFailingLine, "the page keeps failing; it is not reloaded again");
}

TEST(PageRules, TheKeepMessageIsTakenWithItsBusyFlagAndNothingElseIs) {
    struct Case {
        const char* message;
        bool taken;
        bool busy;
        const char* page;  // the kept values afterwards
    };
    // Each case starts from a page that said it was busy with a dialog open.
    const char* before = R"({"busy":true,"dialog":"a"})";
    // Being taken and being stored are separate answers. A message whose only key is "keep" is
    // taken even if its value is text or null, but then the old values stay. A second key beside
    // "keep" makes it some other message. An object replaces the old values whole instead of
    // merging: {"busy":true} also drops the dialog "a". Keys come back sorted, as nlohmann::json
    // stores them, so "busy" precedes "dialog".
    const Case cases[] = {
        {R"({"keep":{"dialog":"b","busy":false}})", true, false, R"({"busy":false,"dialog":"b"})"},
        {R"({"keep":{"busy":true}})", true, true, R"({"busy":true})"},
        {R"({"keep":{"busy":1}})", true, false, R"({"busy":1})"},
        {R"({"keep":{}})", true, false, "{}"},
        {R"({"keep":"text"})", true, true, before},
        {R"({"keep":null})", true, true, before},
        {R"({"op":"Snapshot"})", false, true, before},
        {R"({"op":"keep"})", false, true, before},
        {R"({"keep":{},"op":"Snapshot"})", false, true, before},
        {R"(["keep"])", false, true, before},
        {R"({"keep":)", false, true, before},
    };
    for (const auto& c : cases) {
        KeptPage kept;
        kept.takeValues(before);
        EXPECT_EQ(kept.takeMessage(c.message), c.taken) << c.message;
        EXPECT_EQ(kept.busy(), c.busy) << c.message;
        // The script is where the stored values can be seen whole, so it is compared character by
        // character.
        EXPECT_EQ(kept.script(""), std::string("window.tolveraKept = {state: null, page: ") + c.page + "};") << c.message;
    }
}

TEST(PageRules, APageBuiltAfreshIsHandedTheLatestStateAndItsOwnValues) {
    KeptPage kept;
    EXPECT_EQ(kept.script(""), "window.tolveraKept = {state: null, page: null};");
    // The state goes in as a JavaScript string holding JSON text, with its quotes escaped, and the
    // page still has to parse it. The page's own values go in as an object literal, ready to use.
    EXPECT_EQ(kept.script(R"({"signedIn":true})"), R"(window.tolveraKept = {state: "{\"signedIn\":true}", page: null};)");
    // Values that are not an object are not kept.
    kept.takeValues("[1]");
    kept.takeValues("not json");
    EXPECT_EQ(kept.script(""), "window.tolveraKept = {state: null, page: null};");
    kept.takeValues(R"({"alert":"</script>"})");
    EXPECT_EQ(kept.script(""), R"(window.tolveraKept = {state: null, page: {"alert":"</script>"}};)");
    // Text that is not UTF-8 still makes a script that runs.
    EXPECT_EQ(kept.script("\"\xff\""), "window.tolveraKept = {state: \"\\\"\xef\xbf\xbd\\\"\", page: {\"alert\":\"</script>\"}};");
}

// A string literal ends in a zero byte that is not part of the file, hence the "- 1" on the sizes
// below. With it the bodies would be one byte longer than expected.
constexpr unsigned char kDoc[] = "<!doctype html>";
constexpr unsigned char kScript[] = "export {}";
const std::array<PageAsset, 2> kAssets{{
    {"index.html", {kDoc, sizeof kDoc - 1}},
    {"assets/app.js", {kScript, sizeof kScript - 1}},
}};

std::string text(std::span<const unsigned char> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PageRules, ThePagesFilesAreAnsweredWithTheirHeadersAndAnythingElseWithA404) {
    struct Case {
        const char* uri;
        int status;
        const char* reason;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"tolvera://app", 200, "OK", "text/html", "<!doctype html>"},
        {"tolvera://app/", 200, "OK", "text/html", "<!doctype html>"},
        {"tolvera://app/assets/app.js?v=2", 200, "OK", "text/javascript", "export {}"},
        {"tolvera://app/assets/none.js", 404, "Not Found", "text/plain", "not found"},
        {"tolvera://apps/index.html", 404, "Not Found", "text/plain", "not found"},
        {"https://elsewhere.example/index.html", 404, "Not Found", "text/plain", "not found"},
    };
    for (const auto& c : cases) {
        auto reply = pageReplyTo(kAssets, "tolvera://app", c.uri);
        EXPECT_EQ(reply.status, c.status) << c.uri;
        EXPECT_EQ(reply.reason, c.reason) << c.uri;
        EXPECT_EQ(reply.mimeType, c.type) << c.uri;
        EXPECT_EQ(text(reply.body), c.body) << c.uri;
        // The 404 carries the same policy and caching headers as a file. Lines are joined by CRLF
        // with none after the last, so code that needs a closing line break must add it.
        EXPECT_EQ(reply.headerBlock(),
                  std::string("Content-Type: ") + c.type +
                      "\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
                      "'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'none'; frame-src "
                      "'none'; object-src 'none'; base-uri 'none'; form-action 'none'"
                      "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store")
            << c.uri;
    }
}

TEST(PageRules, OnlyAddressesOnThePageOriginAreThePages) {
    struct Case {
        const char* origin;
        const char* uri;
        // No value means the address is not the page's.
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid", "/"},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid/", "/"},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid/assets/a.js", "/assets/a.js"},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid?from=tray", "/?from=tray"},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid#top", "/#top"},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid.example/", std::nullopt},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid:8443/", std::nullopt},
        {"https://app.tolvera.invalid", "https://app.tolvera.invalid@elsewhere.example/", std::nullopt},
        {"https://app.tolvera.invalid", "http://app.tolvera.invalid/", std::nullopt},
        {"https://app.tolvera.invalid", "https://elsewhere.example/https://app.tolvera.invalid/", std::nullopt},
        {"https://app.tolvera.invalid", "", std::nullopt},
        {"tolvera://app", "tolvera://app/index.html", "/index.html"},
        {"tolvera://app", "tolvera://apps/", std::nullopt},
        {"tolvera://app", "tolvera://app.elsewhere/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pagePathOn(c.origin, c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace tolvera
