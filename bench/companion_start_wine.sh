#!/usr/bin/env bash
# The companion's own start under Wine, from the process's start to its window on screen, for the
# tests' program of this build against another build's (a copy of its TolveraReforgedCompanion.exe
# in a folder of its own, named by the folder), as a ratio in one run. The web view is the
# stand-in runtime with its Chromium. Usage: bench/companion_start_wine.sh OTHER_PROGRAM [runs, default 5]
set -euo pipefail
other="$(realpath "$1")"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target TolveraReforgedCompanion webview2_standin >/dev/null
this="$(mktemp -d)/this-build/TolveraReforgedCompanion.exe"
mkdir -p "$(dirname "$this")"
cp build-mingw/TolveraReforgedCompanion.exe "$this"
export WINEPREFIX="$root/build-mingw/wineprefix"
. scripts/wine-env.sh
[ -f "$WINEPREFIX/system.reg" ] || timeout 300 wineboot -i >/dev/null 2>&1
wineserver -p 60 2>/dev/null || true
log="$(mktemp)"
node tests/webview2_standin/driver.mjs --port 0 --control-port 0 >"$log" 2>&1 &
driver=$!
trap 'kill $driver 2>/dev/null || true; wineserver -k 2>/dev/null || true; rm -rf "$(dirname "$(dirname "$this")")" "$log"' EXIT
for _ in $(seq 600); do grep -q "^chromium driver listening on" "$log" && break; sleep 0.1; done
line="$(sed -n 's/^chromium driver listening on //p' "$log")"
[ -n "$line" ] || { cat "$log"; echo "the Chromium driver did not start"; exit 1; }
export TOLVERA_TEST_CHROMIUM="${line%% control *}"
/usr/bin/python3 bench/companion_start_wine.py "${2:-5}" build-mingw/webview2-standin/WebView2Loader.dll "$other" "$this"
