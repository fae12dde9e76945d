/*
 * Runs the dev service as a process of its own until SIGINT or SIGTERM arrives, then stops it. Bad
 * arguments exit with 2, a failed start with 1.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dev_service.hpp"

// tolvera-dev-service [--host 127.0.0.1] [--port 47831]
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 47831;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        } else if (std::strcmp(argv[i], "--port") == 0) {
            port = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--host ADDRESS] [--port N]\n", argv[0]);
            return 2;
        }
    }
    if (host != "127.0.0.1" && host != "::1" && host != "localhost") {
        std::fprintf(stderr, "the dev service listens on loopback only\n");
        return 2;
    }
    // Signals are only waited for, so the server threads never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Must come before the service starts, since new threads inherit the mask of the thread that
    // creates them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    tolvera::dev::DevService svc;
    auto started = svc.start(host, port);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().text.c_str());
        return 1;
    }
    std::printf("tolvera-dev-service listening on %s\n", svc.origin().c_str());
    // Output to a pipe is buffered in blocks, so without the flush a parent process would not see
    // the line while sigwait() blocks.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    svc.stop();
    return 0;
}
