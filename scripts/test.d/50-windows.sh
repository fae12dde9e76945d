# The Windows cross build (MinGW-w64) and the Windows tests under Wine, as one process: every Wine
# process start costs seconds. The Wine prefix is made once and kept in the build folder.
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
# One server for the whole run, and Wine's own services up before the tests start, so that
# they do not inherit the test's output.
wineserver -p 120 2>/dev/null || true  # already running is fine
timeout 120 wine cmd /c exit >/dev/null 2>&1 || true

log="$build/windows_tests.log"
status=0
(cd "$build" && timeout 300 wine ./windows_tests.exe >"$log" 2>&1) || status=$?
cat "$log"
wineserver -k || true
exit "$status"
