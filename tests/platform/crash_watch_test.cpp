#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/crash_watch.hpp"

namespace tolvera::platform {
namespace {

// A page that may not be touched: a real fault, which no sanitizer's check sees coming.
volatile char* untouchable() {
    return static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

struct FatalEnd {
    const char* what;
    int signal;
    void (*end)();
};

// A process that installed the crash reporter and then ends fatally: its one line arrives, then it
// ends as it would have without the reporter.
TEST(CrashReporter, WritesItsLineThenEndsAsTheSignalWould) {
    const FatalEnd ends[] = {
        {"a fault", SIGSEGV, [] { *untouchable() = 1; }},
        {"abort()", SIGABRT, [] { std::abort(); }},
        {"a sent signal", SIGBUS, [] { ::kill(::getpid(), SIGBUS); }},
    };
    for (const auto& e : ends) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            WatcherLink link(fds[1]);
            installCrashReporter(link, "crash ");
            e.end();
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string said;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string line = "crash signal " + std::to_string(e.signal) + "\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizer's own handler, which the reporter hands the end on to, reports it its way
        // (an abort, whose line may follow).
        EXPECT_TRUE(said.starts_with(line)) << e.what << ": " << said;
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << e.what;
#else
        EXPECT_EQ(said, line) << e.what;
        ASSERT_TRUE(WIFSIGNALED(status)) << e.what << ": " << status;
        EXPECT_EQ(WTERMSIG(status), e.signal) << e.what;
#endif
    }
}

}  // namespace
}  // namespace tolvera::platform
