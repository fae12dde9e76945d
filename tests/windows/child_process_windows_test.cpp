#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/win32.hpp"
#include "windows_test_support.hpp"

namespace tolvera {
namespace {

// Whatever the quoting, the system's own parser must read back exactly the arguments.
TEST(WindowsCommandLine, TheSystemParserReadsBackEveryArgument) {
    const std::vector<std::vector<std::wstring>> cases = {
        {L"plain", L"-Command"},
        {L""},
        {L"two words", L"tab\there"},
        {L"say \"hi\"", L"\"", L"\"\""},
        {L"C:\\path with space\\", L"trailing\\\\", L"a\\\\\"b", L"\\\"", L"\\"},
        {L"Name='Warcraft III.exe' OR Name=\"war3.exe\"", L"톨베라 맵.w3x"},
    };
    for (const auto& args : cases) {
        std::wstring line = win::windowsCommandLine(L"C:\\Program Files\\x\\prog.exe", args);
        int argc = 0;
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        std::vector<std::wstring> back(argv + 1, argv + argc);
        EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\x\\prog.exe");
        LocalFree(argv);
        EXPECT_EQ(back, args) << win::toUtf8(line);
    }
}

TEST(RunChild, ExitStatusOutputAndLimits) {
    auto ctx = Context::background();
    auto helper = wintest::helperPath();

    auto exited = runChild(ctx, helper, {"exit", "42"});
    ASSERT_TRUE(exited) << exited.error().text;
    EXPECT_EQ(exited->exitStatus, 42);
    EXPECT_EQ(runChecked(ctx, helper, {"exit", "3"}).error().text, "child process failed");

    // More than one pipe buffer, so the reading loop has to go round.
    auto spewed = runChecked(ctx, helper, {"spew", "300000"});
    ASSERT_TRUE(spewed) << spewed.error().text;
    EXPECT_EQ(*spewed, std::string(300000, 'x'));

    auto tooLarge = runChild(ctx, helper, {"spew", "300000"}, ChildOptions{.maxOutput = 100000});
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text, "child process output too large");

    for (const char* missing : {"C:\\no\\such\\program.exe", "", "C:\\bad\"quote.exe"}) {
        auto r = runChild(ctx, missing, {});
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error().text, "child process could not be started") << missing;
    }
}

TEST(RunChild, DeadlineAndCancellationStopTheChild) {
    auto helper = wintest::helperPath();
    // Past the deadline: the child (which would sleep a minute) is stopped.
    auto deadline = Context::withTimeout(Context::background(), std::chrono::milliseconds(500));
    auto late = runChild(deadline, helper, {"sleep", "60000"});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "child process stopped");

    // Cancelled from another thread once the child holds a file locked: when the call returns,
    // the child is gone and the lock with it.
    wintest::TempFolder dir;
    auto locked = dir.path() / "locked.bin";
    auto mark = dir.path() / "locked.mark";
    auto ctx = Context::withCancel(Context::background());
    // The cancel waits for the child's lock however long a loaded machine takes to start it, and
    // for nothing else: a child that ended on its own has nothing left to cancel.
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        while (!returned && !std::filesystem::exists(mark)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ctx->cancel();
    });
    auto cancelled = runChild(ctx, helper, {"lock", wintest::utf8(locked), wintest::utf8(mark)});
    returned = true;
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text, "child process stopped");
    ASSERT_TRUE(std::filesystem::exists(mark));
    win::UniqueHandle reopened(CreateFileW(locked.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(reopened) << "the stopped child still holds its file";

    // Already ended: nothing is started.
    EXPECT_EQ(runChild(ctx, helper, {"exit", "0"}).error().text, "child process stopped");
}

TEST(OwnExecutablePath, IsThisTestBinary) {
    auto self = ownExecutablePath();
    ASSERT_TRUE(self) << self.error().text;
    EXPECT_TRUE(self->ends_with("\\windows_tests.exe")) << *self;
    EXPECT_TRUE(std::filesystem::exists(wintest::pathFromUtf8(*self)));
}

}  // namespace
}  // namespace tolvera
