#include "platform/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

extern char** environ;

namespace tolvera {
namespace {

// xdg-open normally hands the URL to a running browser and exits at once; with some desktops it
// stays until the browser it started ends. Its verdict is awaited this long, after which it counts
// as started and a detached waiter reaps it later.
constexpr auto kVerdictWait = std::chrono::seconds(10);

struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ok = false;
    FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ok) posix_spawn_file_actions_destroy(&actions);
    }
};

}  // namespace

Status openSystemBrowser(const std::string& url) {
    if (!isWebUrl(url)) return fail(kBrowserFailed);

    FileActions fa;
    if (!fa.ok) return fail(kBrowserFailed);
    // The helper gets no input and none of the program's descriptors (sockets to the service).
    if (posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0) != 0) return fail(kBrowserFailed);
    if (posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3) != 0) return fail(kBrowserFailed);

    std::string program = "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", &fa.actions, nullptr, argv, environ) != 0) return fail(kBrowserFailed);

    // One waiter reaps the child whatever happens, so no zombie is left behind even when the
    // verdict comes too late to matter.
    auto verdict = std::make_shared<std::promise<int>>();
    std::future<int> result = verdict->get_future();
    std::thread([pid, verdict] {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        verdict->set_value(r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }).detach();

    if (result.wait_for(kVerdictWait) != std::future_status::ready) return {};
    if (result.get() != 0) return fail(kBrowserFailed);
    return {};
}

}  // namespace tolvera
