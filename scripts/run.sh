#!/usr/bin/env bash
# Installs what is missing, builds, starts the local dev service and the program against it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# The program's build builds the page and compiles it in.
cmake --preset default
cmake --build --preset default --target tolvera-reforged-companion tolvera-dev-service

. scripts/dev-service.sh
start_dev_service ./build/tolvera-dev-service 47831
trap 'kill $dev_service_pid 2>/dev/null || true' EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: running the program under Xvfb"
  exec_prefix=(xvfb-run -a -s "-screen 0 1280x900x24")
else
  exec_prefix=()
fi
"${exec_prefix[@]}" dbus-run-session -- ./build/tolvera-reforged-companion
