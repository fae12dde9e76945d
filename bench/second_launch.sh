#!/usr/bin/env bash
# A second launch of the desktop program that shows its hidden window, with the page released:
# the time from the second copy's start to the page's first text, with where it went (the copy's
# hand-over, the window on screen), beside the tray's open item. Usage: bench/second_launch.sh [runs, default 5]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-reforged-companion tolvera-dev-service >/dev/null
# With the dev service on the program's service origin, the start-up update check finds it up to
# date, so the window shows the page and no update dialog.
./build/tolvera-dev-service --port 47831 >/dev/null &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
dbus-run-session -- /usr/bin/python3 bench/second_launch.py build/tolvera-reforged-companion "${1:-5}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry'
