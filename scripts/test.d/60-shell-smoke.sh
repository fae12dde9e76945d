# The desktop program end to end under Xvfb, with a private D-Bus session.
set -euo pipefail
cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-reforged-companion tolvera-dev-service
# The program checks for updates at start against the service origin it was built with (the dev
# service's port by default): with the dev service there, it starts as a user sees it, up to date.
./build/tolvera-dev-service --port 47831 >/dev/null &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
# Debian's Python: the test uses its python3-gi, python3-xlib and python3-websocket.
timeout 600 dbus-run-session -- /usr/bin/python3 tests/smoke/shell_smoke.py \
  build/tolvera-reforged-companion build/smoke
# The companion brought back after an unexpected end, and left ended after an end on purpose.
timeout 600 dbus-run-session -- /usr/bin/python3 tests/smoke/crash_restart.py build/tolvera-reforged-companion
