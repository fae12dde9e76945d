// A stand-in for the program in the update's end-to-end tests (Linux, and Windows under Wine):
// the real companion, release source and updater without a window. Its version is fixed when it
// is built, as the program's is; the tests build two versions. It reads the dev service's origin
// and a report folder from its environment (the helper starts the new version with the same
// environment). It ends once a restart asked it to quit, or when it is asked to stop: SIGTERM or
// SIGINT on Linux; on Windows its stop event, named after its process number (see stopEventName).
// Two more variables make it a program slow to end: TOLVERA_TEST_HELPER_WAIT_MS, how long its
// update helper waits for it before it says so (the program's helper: two minutes), and
// TOLVERA_TEST_LINGER_MS, how long it takes to end once a restart asked it to quit.
#ifdef _WIN32
#include <windows.h>

#include "platform/system_libraries_windows.hpp"
#include "uninstall_entry.hpp"
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_shell.hpp"
#include "core/app_shell.hpp"
#include "core/companion.hpp"
#include "service/service_client.hpp"
#include "update/release.hpp"
#include "update/update_flow.hpp"
#include "updater/shell_updater.hpp"

using namespace tolvera;

namespace {

class QuitShell : public AppShell {
public:
    ContextPtr quitting = Context::background();
    void quit() override { quitting->cancel(); }
    Status openBrowser(const std::string&) override { return {}; }
};

void writeReport(const std::filesystem::path& file, const std::string& text) {
    auto tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc | std::ios::binary);
        out << text;
    }
    std::filesystem::rename(tmp, file);
}

#ifdef _WIN32
// The test sets this event to stop a version that did not restart.
std::wstring stopEventName() { return L"Local\\tolvera-update-test-stop-" + std::to_wstring(GetCurrentProcessId()); }
unsigned long processNumber() { return GetCurrentProcessId(); }
std::filesystem::path pathFromEnv(const char* text) { return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text))); }
#else
unsigned long processNumber() { return static_cast<unsigned long>(getpid()); }
std::filesystem::path pathFromEnv(const char* text) { return text; }
#endif

std::chrono::milliseconds millisecondsFromEnv(const char* name, std::chrono::milliseconds otherwise) {
    const char* text = std::getenv(name);
    return text && *text ? std::chrono::milliseconds(std::strtoll(text, nullptr, 10)) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = runUpdaterHelperIfRequested(argc, argv, millisecondsFromEnv("TOLVERA_TEST_HELPER_WAIT_MS", kHelperWaitLimit))) {
#ifdef _WIN32
        // The tests check what the helper loaded by the time its work was done.
        platform::reportLoadedModulesForTesting();
#endif
        return *status;
    }
    // The set-up asks a running copy to quit before it replaces or removes the file. The stand-in
    // keeps no single-instance lock, so it ends at once, as the program does when no copy runs.
    if (launchRequestOf(argc, argv) == LaunchRequest::Quit) return 0;
#ifdef _WIN32
    // As the program's shell does once it runs as the only copy.
    (void)tolvera::win32shell::refreshOwnUninstallEntry(TOLVERA_TEST_APP_VERSION);
#endif
    const char* origin = std::getenv("TOLVERA_TEST_ORIGIN");
    const char* reportDir = std::getenv("TOLVERA_TEST_REPORT");
    if (!origin || !reportDir) return 3;

#ifdef _WIN32
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, stopEventName().c_str());
    if (!stop) return 3;
#else
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif

    setServiceOriginForTesting(origin);
    const std::filesystem::path report = pathFromEnv(reportDir) / std::to_string(processNumber());
    writeReport(report.string() + ".started", TOLVERA_TEST_APP_VERSION);

    auto companion = newCompanion();
    companion->state.Version = TOLVERA_TEST_APP_VERSION;
    QuitShell shell;
    companion->app = &shell;

    std::mutex mu;
    std::vector<std::string> phases;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    auto notePhase = [&] {
        auto phase = companion->Snapshot().UpdatePhase;
        std::lock_guard lock(mu);
        phases.push_back(phase);
    };

    ShellUpdater updater;
    UpdaterOptions options;
    options.currentVersion = TOLVERA_TEST_APP_VERSION;
    options.providers = {std::make_shared<releaseProvider>(buildTrustKey(), [&](std::int64_t d, std::int64_t t) {
        companion->updateProgress(d, t);
        std::lock_guard lock(mu);
        progress.emplace_back(d, t);
    })};
    options.publicKey = buildTrustKey();
    options.quit = [&] { shell.quit(); };
    if (auto ok = updater.Init(std::move(options)); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().text.c_str());
        return 1;
    }
    companion->updater = &updater;
    listenForUpdateEvents(updater, companion);
    // Registered after the companion's listeners, so these see the phase those have just set.
    updater.on(UpdaterEvent::Verifying, notePhase);
    updater.on(UpdaterEvent::Installing, notePhase);
    companion->showUpdate = notePhase;

    auto result = CheckUpdates(*companion);
    State s = companion->Snapshot();
    nlohmann::json j;
    {
        std::lock_guard lock(mu);
        j = {{"version", TOLVERA_TEST_APP_VERSION},
             {"error", result ? "" : result.error().text},
             {"phase", s.UpdatePhase},
             {"update", s.Update},
             {"updateVersion", s.UpdateVersion},
             {"checked", s.UpdateChecked},
             {"pending", s.UpdatePending},
             {"downloaded", s.UpdateDownloaded},
             {"total", s.UpdateTotal},
             {"phases", phases},
             {"progress", progress},
             {"quit", shell.quitting->cancelled()}};
    }
    writeReport(report.string() + ".result", j.dump());

    // A restart asked the application to quit: the process ends, as the program's would.
    if (!shell.quitting->cancelled()) {
#ifdef _WIN32
        WaitForSingleObject(stop, INFINITE);
#else
        int sig = 0;
        sigwait(&set, &sig);
#endif
    }
    companion->stop();
    companion->joinTasks();
    if (shell.quitting->cancelled()) {
        std::this_thread::sleep_for(millisecondsFromEnv("TOLVERA_TEST_LINGER_MS", std::chrono::milliseconds(0)));
    }
    return 0;
}
