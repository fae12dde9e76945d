# The Windows cross build (MinGW-w64) and the Windows tests under Wine, as one process: every Wine
# process start costs seconds. The Wine prefix is made once and kept in the build folder. The
# shell's tests open windows and a notification-area icon, so Wine needs an X display: without
# one, the step runs itself again on a virtual one.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -euo pipefail "${BASH_SOURCE[0]}"
fi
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
# One server for the whole run, and Wine's own services up before the tests start, so that
# they do not inherit the test's output.
wineserver -p 120 2>/dev/null || true  # already running is fine
timeout 120 wine cmd /c exit >/dev/null 2>&1 || true

log="$build/windows_tests.log"
status=0
(cd "$build" && timeout 300 wine ./windows_tests.exe >"$log" 2>&1) || status=$?
cat "$log"
# The server goes before the display that it talks to.
wineserver -k || true
exit "$status"
