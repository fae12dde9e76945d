#!/usr/bin/env bash
# Idle cost of the desktop program (CPU of all its processes and their PSS, with the window visible
# and the page polling, then closed to the tray), the time to reopen it from the tray, and the
# binding's Snapshot round trip. Usage: bench/idle_cost.sh [seconds per state, default 60]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-reforged-companion tolvera-dev-service >/dev/null
# With the dev service on the program's service origin, the start-up update check finds it up to
# date, so the measurement sees the page as a user leaves it.
./build/tolvera-dev-service --port 47831 >/dev/null &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
dbus-run-session -- /usr/bin/python3 bench/shell_idle.py build/tolvera-reforged-companion "${1:-60}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry'
