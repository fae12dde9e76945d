#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "detect/map_probe.hpp"

// The Windows entry. So far it plays the probe role only; the companion proper needs the desktop
// shell, which this build does not have yet.
int main(int argc, char** argv) {
    // The probe's answer is read as bytes: no CR before the line break.
    _setmode(_fileno(stdout), _O_BINARY);
    if (auto status = tolvera::handleMapProbeMode(argc, argv)) return *status;
    std::fputs("this build has no desktop shell; only --probe-game-maps is available\n", stderr);
    return 1;
}
