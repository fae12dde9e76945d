#include <csignal>
#include <cstdio>

#include "companion.hpp"
#include "map_probe.hpp"

// The companion without a desktop shell: it runs until SIGINT or SIGTERM and then stops.
int main(int argc, char** argv) {
    if (auto status = tolvera::handleMapProbeMode(argc, argv)) return *status;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto companion = tolvera::newCompanion();
    int sig = 0;
    sigwait(&set, &sig);
    companion->stop();
    companion->joinTasks();
    return 0;
}
