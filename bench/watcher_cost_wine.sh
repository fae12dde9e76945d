#!/usr/bin/env bash
# The companion's watcher at rest under Wine: its CPU over a while and its resident memory
# (bench/watcher_cost_wine.py says how it counts). Usage: bench/watcher_cost_wine.sh [seconds, default 60]
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -euo pipefail "${BASH_SOURCE[0]}" "$@"
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target shipped_program >/dev/null
export WINEPREFIX="$root/build-mingw/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i >/dev/null 2>&1
fi
wineserver -p 60 2>/dev/null || true
timeout 120 wine cmd /c exit >/dev/null 2>&1 || true
/usr/bin/python3 bench/watcher_cost_wine.py build-mingw "${1:-60}"
