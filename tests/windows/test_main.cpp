#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "detect/map_probe.hpp"

// The test binary is also its own probe copy: probeGameMaps starts this executable with
// "--probe-game-maps", so the probe role comes first, as in the program. A test can make the probes
// of some process numbers hang by listing them in TOLVERA_TEST_SLOW_PROBE_PIDS as ",1,2,", and
// answer as for a game that runs as administrator (which Wine cannot start) by listing them in
// TOLVERA_TEST_ELEVATED_PROBE_PIDS.
int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc == 3 && std::strcmp(argv[1], "--probe-game-maps") == 0) {
        const char* slow = std::getenv("TOLVERA_TEST_SLOW_PROBE_PIDS");
        if (slow && std::string(slow).find("," + std::string(argv[2]) + ",") != std::string::npos) Sleep(60000);
        const char* elevated = std::getenv("TOLVERA_TEST_ELEVATED_PROBE_PIDS");
        if (elevated && std::string(elevated).find("," + std::string(argv[2]) + ",") != std::string::npos)
            return tolvera::kProbeNotReadableStatus;
    }
    if (auto status = tolvera::handleMapProbeMode(argc, argv)) return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
