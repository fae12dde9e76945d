#!/usr/bin/env bash
# The probe copy's CPU under Wine against a trivial program of the same MinGW build, as a ratio in
# one run (bench/probe_cost_wine.py says how it counts). Usage: bench/probe_cost_wine.sh [runs, default 20]
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -euo pipefail "${BASH_SOURCE[0]}" "$@"
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target shipped_program tolvera-fake-game trivial_program >/dev/null
export WINEPREFIX="$root/build-mingw/wineprefix"
. scripts/wine-env.sh
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i >/dev/null 2>&1
fi
wineserver -p 60 2>/dev/null || true
timeout 120 wine cmd /c exit >/dev/null 2>&1 || true
# Wine's own loader, without the shell script in front of it that each start would cost too.
if [ -x /usr/lib/wine/wine64 ]; then
  export WINELOADER=/usr/lib/wine/wine64 WINE=/usr/lib/wine/wine64
fi
/usr/bin/python3 bench/probe_cost_wine.py build-mingw "${1:-20}"
