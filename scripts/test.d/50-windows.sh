# The Windows cross build (MinGW-w64) and the Windows tests under Wine, as one process: every Wine
# process start costs seconds. The Wine prefix is made once and kept in the build folder. The
# tests talk to the dev service, run here as the Linux program on loopback. The shell's tests open
# windows and a notification-area icon, so Wine needs an X display: without one, the step runs
# itself again on a virtual one.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -euo pipefail "${BASH_SOURCE[0]}"
fi
cmake --preset mingw
cmake --build --preset mingw
# The dev service runs as the Linux program (built by the unit step; a no-op then).
[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-dev-service

build="$PWD/build-mingw"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made, and no desktop menu entries: Wine's
# menu builder reads every new shortcut's program, which holds it open while a test replaces it.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i >/dev/null 2>&1
fi
# One server for the whole run, and Wine's own services up before the tests start, so that
# they do not inherit the test's output.
wineserver -p 120 2>/dev/null || true  # already running is fine
timeout 120 wine cmd /c exit >/dev/null 2>&1 || true

# Prints what follows PREFIX on the first line of LOG that starts with it, once the process PID
# has written it (at most TENTHS tenths of a second); when PID ends first or never writes it, says
# that WHAT did not start, with its log, and fails.
announced() {
  local log=$1 prefix=$2 pid=$3 tenths=$4 what=$5 line=""
  for _ in $(seq "$tenths"); do
    line=$(sed -n "s/^$prefix //p" "$log")
    [ -n "$line" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$line" ]; then
    echo "$what did not start:" >&2
    cat "$log" >&2
    return 1
  fi
  printf '%s' "$line"
}

# The dev service on a free loopback port; it prints its origin once it listens.
service_log="$build/dev-service.log"
build/tolvera-dev-service --port 0 >"$service_log" 2>&1 &
service_pid=$!
driver_pid=""
cleanup() {
  kill "$service_pid" $driver_pid 2>/dev/null || true
  wait "$service_pid" $driver_pid 2>/dev/null || true
  wineserver -k || true
}
trap cleanup EXIT
origin=$(announced "$service_log" "tolvera-dev-service listening on" "$service_pid" 100 "the dev service")
export TOLVERA_TEST_SERVICE="$origin"

# The stand-in web view runtime's Chromium (tests/webview2_standin): its two loopback ports once
# Chromium is up and both listen.
driver_log="$build/chromium-driver.log"
node tests/webview2_standin/driver.mjs --port 0 --control-port 0 >"$driver_log" 2>&1 &
driver_pid=$!
driver_line=$(announced "$driver_log" "chromium driver listening on" "$driver_pid" 600 "the Chromium driver")
export TOLVERA_TEST_CHROMIUM="${driver_line%% control *}"
export TOLVERA_TEST_CHROMIUM_CONTROL="${driver_line##* control }"

log="$build/windows_tests.log"
status=0
(cd "$build" && timeout 720 wine ./windows_tests.exe >"$log" 2>&1) || status=$?
cat "$log"
echo "Chromium driver (its log: $driver_log):"; tail -n 20 "$driver_log"
# Error texts in a language that is not ASCII: the suite's locale-dependent checks once more in
# a Korean Wine.
korean_log="$build/windows_tests_korean.log"
(cd "$build" && LC_ALL=ko_KR.UTF-8 timeout 120 wine ./windows_tests.exe --gtest_filter='*InTheUsersLanguage*' \
  >"$korean_log" 2>&1) || status=$?
cat "$korean_log"
exit "$status"
