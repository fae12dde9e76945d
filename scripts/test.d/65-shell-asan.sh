# The desktop program built with AddressSanitizer and UndefinedBehaviorSanitizer (30-asan; GTK and
# WebKit stay uninstrumented) under Xvfb: the smoke test, and quitting while a page call is inside
# the updater.
set -euo pipefail
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/smoke/lsan_desktop.supp:print_suppressions=0"
. scripts/dev-service.sh
start_dev_service ./build-asan/tolvera-dev-service 47831
trap 'kill $dev_service_pid 2>/dev/null || true' EXIT
timeout 600 dbus-run-session -- /usr/bin/python3 tests/smoke/shell_smoke.py \
  build-asan/tolvera-reforged-companion build-asan/smoke
kill $dev_service_pid
wait $dev_service_pid 2>/dev/null || true
# The quit test runs the dev service itself, on the port the program was built for.
timeout 300 dbus-run-session -- /usr/bin/python3 tests/smoke/quit_test.py \
  build-asan/tolvera-reforged-companion build-asan/tolvera-dev-service 47831
