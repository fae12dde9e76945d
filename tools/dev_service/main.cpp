#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "dev_service.hpp"

// tolvera-dev-service [--host 127.0.0.1] [--port 47831]
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 47831;
    auto usage = [&] {
        std::fprintf(stderr, "usage: %s [--host ADDRESS] [--port N]\n", argv[0]);
        return 2;
    };
    for (int i = 1; i < argc; i += 2) {
        // Every option takes a value: one left without it is a mistake, not a default.
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[i + 1];
        if (std::strcmp(argv[i], "--host") == 0) {
            host = value;
        } else if (std::strcmp(argv[i], "--port") == 0) {
            // The whole text, a number a port can be: "4783x" or "-1" is no port.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) return usage();
        } else {
            return usage();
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
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    tolvera::dev::DevService svc;
    auto started = svc.start(host, port);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().text.c_str());
        return 1;
    }
    std::printf("tolvera-dev-service listening on %s\n", svc.origin().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    svc.stop();
    return 0;
}
