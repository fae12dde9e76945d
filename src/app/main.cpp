#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include "app/companion_app.hpp"
#include "app/crash_watch.hpp"
#include "app/desktop_shell.hpp"
#include "app/diagnose.hpp"
#include "app/program_shell.hpp"
#include "base/settings.hpp"
#include "bridge/bridge.hpp"
#include "core/companion.hpp"
#include "detect/map_probe.hpp"
#ifdef _WIN32
#include "platform/system_libraries_windows.hpp"
#endif
#include "update/release.hpp"
#include "update/update_flow.hpp"
#include "update/updater.hpp"

namespace {

using namespace tolvera;

constexpr const char* kAppDescription = "워크래프트 리포지드 보조 프로그램";
constexpr const char* kInstanceId = "tolvera.reforged.companion";

int fatal(DesktopShell& ui, const std::string& text) {
    // Told to the player already; a new start would only fail the same way.
    tellWatcherQuitting();
    std::fprintf(stderr, "tolvera-reforged-companion: %s\n", text.c_str());
    ui.tellFatal(text);
    return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // DLLs by name come from the system's folder only, never from the current folder or PATH (a
    // planted DLL beside a download); the web view's loader is loaded by its full path. One cheap
    // call, and it guards the probe copies too.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
    // A probe copy started by the companion does its one job and ends here, before anything that
    // a companion would take (instance lock, window, tasks) and before any other start-up work:
    // one is started for each game at every poll.
    if (auto status = handleMapProbeMode(argc, argv)) {
#if defined(_WIN32) && defined(TOLVERA_TEST_HOOKS)
        // The tests check what the probe copy loaded by the time its work was done.
        platform::reportLoadedModulesForTesting();
#endif
        return *status;
    }
    // The companion's watcher waits here for as long as the companion runs: like a probe copy it
    // must load nothing a companion takes.
    if (auto status = runWatcherIfRequested(argc, argv)) {
#if defined(_WIN32) && defined(TOLVERA_TEST_HOOKS)
        platform::reportLoadedModulesForTesting();
#endif
        return *status;
    }
#ifdef _WIN32
    // The headless program's answers are read as bytes: no CR before the line break.
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    // The updater's helper swaps in a staged release and ends here too.
    if (auto status = runUpdaterHelperIfRequested(argc, argv)) {
#if defined(_WIN32) && defined(TOLVERA_TEST_HOOKS)
        platform::reportLoadedModulesForTesting();
#endif
        return *status;
    }

    // The report for support ("--diagnose") is written, shown, and the process ends.
    if (auto status = runDiagnoseIfRequested(argc, argv, shellDiagnoseFacts)) return *status;

    // A second launch goes to the running copy before anything else is made.
    if (auto status = handOverToRunningCopy(kInstanceId, argc, argv)) return *status;

    auto program = newCompanionApp();
    const std::shared_ptr<Companion>& companion = program->companion;
    clearBridgeFolderAtStop(*companion);
    auto shell = newDesktopShell(argc, argv);
    DesktopShell& ui = *shell;

    ApplicationOptions options{
        .name = kAppName,
        .description = kAppDescription,
        .bound = program,
        .uniqueId = kInstanceId,
        .onSecondInstance = [&ui] { ui.showAndFocus(); },
        .launch = launchRequestOf(argc, argv),
        // Every end on purpose comes this way (the player's quit, a hand-over's, the update's
        // restart, logoff): the watcher lets it be.
        .onShutdown =
            [companion] {
                tellWatcherQuitting();
                companion->stop();
            },
    };
    auto created = ui.createApplication(options);
    if (!created) return fatal(ui, created.error().text);
    if (*created == DesktopShell::Created::HandedOver) return EXIT_SUCCESS;
    companion->app = shell.get();
    // From here on this is the one running copy: an unexpected end brings it back.
    // The mark a watcher that gave up left is read where a watcher runs.
    if (startCompanionWatcher(options.launch == LaunchRequest::Tray)) {
        if (auto notice = takeGaveUpNotice()) companion->message(std::move(*notice));
    }

    // The signed release source reports download progress straight into the state.
    auto provider = std::make_shared<releaseProvider>(
        buildTrustKey(), [companion](std::int64_t downloaded, std::int64_t total) { companion->updateProgress(downloaded, total); });

    // An updater that cannot initialise is fatal before any window exists.
    UpdaterOptions updaterOptions;
    updaterOptions.currentVersion = settings::kVersion;
    updaterOptions.providers = {provider};
    updaterOptions.publicKey = buildTrustKey();
    updaterOptions.quit = [&ui] { ui.quit(); };
    auto madeUpdater = newUpdater(std::move(updaterOptions));
    if (!madeUpdater) return fatal(ui, madeUpdater.error().text);
    Updater& updater = **madeUpdater;
    companion->updater = &updater;

    auto wired = wireProgramShell(ui, programIcon(), [companion] { companion->spawn([companion] { (void)CheckUpdates(*companion); }); });
    if (!wired) return fatal(ui, wired.error().text);

    companion->showUpdate = [&ui] { ui.showAndFocus(); };
    listenForUpdateEvents(updater, companion);

    ui.onStarted([program] { program->companion->spawn([program] { program->supervision.run(); }); });

    auto ran = ui.run();
    // Nothing quit the application, so nothing stopped the companion's tasks either.
    if (!ran) companion->stop();
    // Teardown in the order of what can reach what: a page call (on the shell's threads) may be in
    // the updater or the release source, and a companion task too; both end here, with the lifetime
    // context ended, before the updater, the release source and the shell are destroyed on return.
    ui.finishPageCalls();
    companion->joinTasks();
    companion->updater = nullptr;
    companion->app = nullptr;
    if (!ran) return fatal(ui, ran.error().text);
    tellWatcherQuitting();
    return EXIT_SUCCESS;
}
