#!/usr/bin/env bash
# What the companion's watcher costs while it waits: its CPU over the given seconds (60 by default)
# with the desktop program hidden in the tray, and its memory (resident, shared with the companion,
# its own). Runs with a loopback of its own where it can, so that the start-up update check reaches
# this worktree's dev service only. Usage: bench/watcher_cost.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ -z "${TOLVERA_WATCHER_NAMESPACE:-}" ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default --target tolvera-reforged-companion tolvera-dev-service >/dev/null
  if unshare --net true 2>/dev/null; then
    export TOLVERA_WATCHER_NAMESPACE=1
    exec unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  echo "watcher_cost: no network namespace here; the machine's loopback is shared" >&2
fi
./build/tolvera-dev-service --port 47831 >/dev/null &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
dbus-run-session -- /usr/bin/python3 bench/watcher_cost.py build/tolvera-reforged-companion "${1:-60}" 2>&1 |
  grep -v -e '^dbus-daemon' -e 'SpiRegistry'
