#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_service.hpp"
#include "support/test_support.hpp"
#include "update/release.hpp"

extern char** environ;

namespace tolvera {
namespace {

// Two services on one port would each get some of a client's requests: a test's scripted fault
// on one, the program's request on the other. The second must refuse the port instead.
TEST(DevService, ASecondServiceOnATakenPortRefusesIt) {
    dev::DevService first;
    auto port = first.start();
    ASSERT_TRUE(port) << port.error().text;

    dev::DevService second;
    auto taken = second.start("127.0.0.1", *port);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, "cannot listen on 127.0.0.1:" + std::to_string(*port));
}

// The smoke tests share one service and reset it between cases: a release one case published must
// not be what the next case's program finds.
TEST(DevService, AResetWithdrawsAPublishedRelease) {
    dev::DevService svc;
    auto port = svc.start();
    ASSERT_TRUE(port) << port.error().text;
    test::TempDir dir;
    const auto file = dir.path() / "release.bin";
    test::writeFile(file, "a release");
    httplib::Client client("127.0.0.1", *port);
    auto manifest = [&] {
        auto res = client.Get(kLinuxChannel.manifestPath);
        return res && res->status == 200 ? res->body : std::string();
    };
    const std::string first = manifest();
    ASSERT_FALSE(first.empty());

    const std::string body = nlohmann::json{{"platform", "linux"}, {"version", "999.0.0"}, {"path", file.string()}}.dump();
    auto published = client.Post("/__dev/release", body, "application/json");
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 204);
    ASSERT_NE(manifest(), first);

    auto reset = client.Post("/__dev/reset", "{}", "application/json");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->status, 204);
    EXPECT_EQ(manifest(), first);
}

struct ServiceRun {
    std::string firstLine;  // of standard output and error together
    std::optional<int> exitStatus;  // nothing: ended by a signal
};

// Runs the dev service program with `args`; one that says it listens is stopped as a user would.
ServiceRun runService(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> words{TOLVERA_DEV_SERVICE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ServiceRun run;
    if (rc != 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') run.firstLine += c;
    if (run.firstLine.starts_with("tolvera-dev-service listening on ")) ::kill(pid, SIGTERM);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    return run;
}

TEST(DevServiceProgram, RefusesAPortThatIsNoWholeNumberOfThePortRangeAndAMissingValue) {
    const std::string program = TOLVERA_DEV_SERVICE;
    const std::string usage = "usage: " + program + " [--host ADDRESS] [--port N]";
    const std::vector<std::vector<std::string>> refused = {
        {"--port", "abc"}, {"--port", "4783x"}, {"--port", "65536"}, {"--port", "-1"},
        {"--port", ""},    {"--port"},          {"--host", "127.0.0.1", "--port"},
    };
    for (const auto& args : refused) {
        auto run = runService(args);
        const std::string name = ::testing::PrintToString(args);
        EXPECT_EQ(run.exitStatus, std::optional<int>(2)) << name;
        EXPECT_EQ(run.firstLine, usage) << name;
    }

    // 0 takes a free port.
    auto any = runService({"--port", "0"});
    const std::string listening = "tolvera-dev-service listening on http://127.0.0.1:";
    ASSERT_TRUE(any.firstLine.starts_with(listening)) << any.firstLine;
    const int port = std::stoi(any.firstLine.substr(listening.size()));
    EXPECT_GT(port, 0);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(any.exitStatus, std::optional<int>(0));

    // The highest port is taken as it is; something else on the machine may hold it.
    auto top = runService({"--port", "65535"});
    if (top.firstLine.starts_with(listening)) {
        EXPECT_EQ(top.firstLine, listening + "65535");
        EXPECT_EQ(top.exitStatus, std::optional<int>(0));
    } else {
        EXPECT_EQ(top.firstLine, "cannot listen on 127.0.0.1:65535");
        EXPECT_EQ(top.exitStatus, std::optional<int>(1));
    }
}

}  // namespace
}  // namespace tolvera
