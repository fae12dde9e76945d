#!/usr/bin/env bash
# Idle cost of the desktop program (CPU of all its processes and of the children they waited for,
# and their PSS): with the window visible and the page polling, closed to the tray, and during play
# (signed in, hidden, a stand-in game holding a verified map open); the time to reopen it from the
# tray, and the binding's Snapshot round trip. Runs in a PID namespace of its own where it can, so
# that no other game-named process of the machine is seen. Usage: bench/idle_cost.sh [seconds per state, default 60]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ -z "${TOLVERA_IDLE_NAMESPACE:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target tolvera-reforged-companion tolvera-dev-service tolvera-fake-game >/dev/null
  # As root a PID namespace needs nothing more; otherwise a user namespace comes with it.
  for how in "--pid" "--user --map-root-user --pid"; do
    # shellcheck disable=SC2086
    if unshare $how --fork --mount-proc true 2>/dev/null; then
      export TOLVERA_IDLE_NAMESPACE=1
      # shellcheck disable=SC2086
      exec unshare $how --fork --mount-proc bash "$0" "$@"
    fi
  done
  echo "idle_cost: no PID namespace here; other processes of the machine are in view" >&2
fi
# With the dev service on the program's service origin, the start-up update check finds it up to
# date, so the measurement sees the page as a user leaves it.
./build/tolvera-dev-service --port 47831 >/dev/null &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
dbus-run-session -- /usr/bin/python3 bench/shell_idle.py build/tolvera-reforged-companion "${1:-60}" \
  build/tolvera-fake-game 2>&1 | grep -v -e '^dbus-daemon' -e 'SpiRegistry'
