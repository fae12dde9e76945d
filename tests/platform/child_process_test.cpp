/*
 * Pins down how child programs are run, using short shell scripts with known output and endings.
 * runChild returns exit status and standard output for a child that ended by itself, and an error
 * when it could not start, wrote too much or outlived its context. runChecked builds a stricter
 * rule on the same call form: a non-zero status is an error as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

ContextPtr within(std::chrono::milliseconds d) { return Context::withTimeout(Context::background(), d); }

TEST(RunChild, CollectsOutputAndExitStatus) {
    struct Case {
        const char* script;
        int status;
        std::string out;
    };
    // The first expected text gives its length, since a string built from "a\0b" alone would stop
    // at the zero byte. Death by signal 9 is reported the way a shell does it, as 128 + 9 = 137,
    // and standard error stays out of the output.
    const Case cases[] = {
        {"printf 'a\\0b'; exit 0", 0, std::string("a\0b", 3)},
        {"echo out; echo err >&2; exit 3", 3, "out\n"},
        {"kill -9 $$", 128 + 9, ""},
        // Output closed early while the child goes on: the call still waits for its end.
        {"exec >&-; sleep 0.2; exit 5", 5, ""},
        // Standard input is empty, not the caller's.
        {"cat; echo done", 0, "done\n"},
    };
    for (const auto& c : cases) {
        auto r = runChild(within(std::chrono::seconds(10)), "/bin/sh", {"-c", c.script});
        ASSERT_TRUE(r) << c.script << ": " << r.error().text;
        EXPECT_EQ(r->exitStatus, c.status) << c.script;
        EXPECT_EQ(r->out, c.out) << c.script;
    }
}

TEST(RunChild, LargeOutputArrivesWhole) {
    // Far more than a pipe holds, so the output must be read while the child is still writing or
    // both sides would wait forever.
    auto r = runChild(within(std::chrono::seconds(10)), "/bin/sh", {"-c", "head -c 3000000 /dev/zero"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 3000000u);
}

TEST(RunChild, FailuresAreErrors) {
    auto missing = runChild(within(std::chrono::seconds(5)), "/nonexistent/program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, kChildStartFailed);

    ChildOptions small;
    small.maxOutput = 1000;
    // 5000 bytes pass the limit of 1000 while the child sleeps on beyond the ten seconds. Getting
    // this error and not kChildStopped shows that the excess ends the call, without waiting for
    // the child or the deadline.
    auto big = runChild(within(std::chrono::seconds(10)), "/bin/sh", {"-c", "head -c 5000 /dev/zero; sleep 30"}, small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text, kChildOutputTooLarge);

    auto nonZero = runChecked(within(std::chrono::seconds(5)), "/bin/sh", {"-c", "echo partial; exit 1"});
    ASSERT_FALSE(nonZero);
    EXPECT_EQ(nonZero.error().text, kChildFailed);
}

TEST(RunChild, KillsTheChildAtTheDeadlineOrOnCancel) {
    test::TempDir dir;
    auto marker = dir.path() / "survived";
    // A child that would leave a mark if it outlived the kill.
    std::string script = "sleep 1; touch '" + marker.string() + "'";

    auto timedOut = runChild(within(std::chrono::milliseconds(200)), "/bin/sh", {"-c", script});
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().text, kChildStopped);

    auto ctx = Context::withCancel(Context::background());
    std::thread canceller([&] {
        Context::background()->waitFor(std::chrono::milliseconds(200));
        ctx->cancel();
    });
    auto cancelled = runChild(ctx, "/bin/sh", {"-c", script});
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, kChildStopped);

    // The context was cancelled before this call began.
    auto already = runChild(ctx, "/bin/sh", {"-c", script});
    ASSERT_FALSE(already);

    // Longer than the script's one-second sleep, so a child that survived would have made the
    // marker by now.
    Context::background()->waitFor(std::chrono::milliseconds(1500));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(OwnExecutablePath, StartsThisProgram) {
    auto self = ownExecutablePath();
    ASSERT_TRUE(self);
    // Listing prints the test names without running them, so this test does not start itself over
    // and over.
    auto listing = runChecked(within(std::chrono::seconds(30)), *self, {"--gtest_list_tests", "--gtest_filter=OwnExecutablePath.*"});
    ASSERT_TRUE(listing) << listing.error().text;
    EXPECT_NE(listing->find("StartsThisProgram"), std::string::npos) << *listing;
}

}  // namespace
}  // namespace tolvera
