# The Windows cross build (MinGW-w64) and the Windows tests under Wine, as one process: every Wine
# process start costs seconds. The Wine prefix is made once and kept in the build folder. The
# shell's tests open windows and a notification-area icon, so Wine runs on a virtual X display.
set -euo pipefail
cmake --preset mingw
cmake --build --preset mingw

build="$PWD/build-mingw"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 300 wineboot -i >/dev/null 2>&1
fi

run_tests() {
  # One server for the whole run, and Wine's own services up before the tests start, so that
  # they do not inherit the test's output.
  wineserver -p 120 2>/dev/null || true  # already running is fine
  timeout 120 wine cmd /c exit >/dev/null 2>&1 || true
  local status=0
  (cd "$build" && timeout 300 wine ./windows_tests.exe >"$build/windows_tests.log" 2>&1) || status=$?
  # The server goes before the display it talks to.
  wineserver -k || true
  return "$status"
}
export -f run_tests
export build

status=0
if [ -n "${DISPLAY:-}" ]; then
  run_tests || status=$?
else
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c run_tests || status=$?
fi
cat "$build/windows_tests.log"
exit "$status"
