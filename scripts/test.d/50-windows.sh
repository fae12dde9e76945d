# The Windows cross build (MinGW-w64) and the Windows tests under Wine. The suite is one test
# binary, run in TOLVERA_WINDOWS_SHARDS shards (default 2) side by side: most of its time is spent
# waiting for Wine to start processes and windows, which two shards overlap. Each shard has all of
# its own: a Wine prefix (copied from the one kept in the build folder, which is made once), a
# virtual X display, the dev service (the Linux program on loopback, whose scripted answers the
# tests set) and the stand-in web view runtime's Chromium (whose fault switches they set).
#   bash scripts/test.d/50-windows.sh [--shard INDEX COUNT]   (the option: one shard, as this runs it)
set -euo pipefail
build="$PWD/build-mingw"
. scripts/wine-env.sh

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

# One shard: its display, prefix, dev service and Chromium, then its part of the suite. Shard 0
# also runs the suite's locale-dependent checks once more in a Korean Wine.
run_shard() {
  local index=$1 count=$2
  local dir="$build/shard-$index"
  export WINEPREFIX="$dir/wineprefix"
  # Not local: the clean-up runs when the shard's process exits, after this function has returned.
  xvfb_pid="" service_pid="" driver_pid=""
  cleanup() {
    kill $service_pid $driver_pid 2>/dev/null || true
    wait $service_pid $driver_pid 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  }
  trap cleanup EXIT
  # A display of the shard's own: Xvfb takes a free number and writes it once it listens, so two
  # shards never race for one.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  local number=""
  for _ in $(seq 600); do
    number=$(head -n 1 "$dir/display")
    [ -n "$number" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$number" ] || { echo "shard $index: Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$number"

  # One server for the whole shard, and Wine's own services up before the tests start, so that
  # they do not inherit the test's output.
  wineserver -p 120 2>/dev/null || true
  timeout 120 wine cmd /c exit >/dev/null 2>&1 || true

  # The dev service on a free loopback port; it prints its origin once it listens.
  local service_log="$dir/dev-service.log"
  "$PWD/build/tolvera-dev-service" --port 0 >"$service_log" 2>&1 &
  service_pid=$!
  local origin
  origin=$(announced "$service_log" "tolvera-dev-service listening on" "$service_pid" 100 "the dev service")
  export TOLVERA_TEST_SERVICE="$origin"

  # The stand-in web view runtime's Chromium (tests/webview2_standin): its two loopback ports once
  # Chromium is up and both listen.
  local driver_log="$dir/chromium-driver.log" driver_line
  node tests/webview2_standin/driver.mjs --port 0 --control-port 0 >"$driver_log" 2>&1 &
  driver_pid=$!
  driver_line=$(announced "$driver_log" "chromium driver listening on" "$driver_pid" 600 "the Chromium driver")
  export TOLVERA_TEST_CHROMIUM="${driver_line%% control *}"
  export TOLVERA_TEST_CHROMIUM_CONTROL="${driver_line##* control }"

  local status=0
  (cd "$build" && GTEST_TOTAL_SHARDS=$count GTEST_SHARD_INDEX=$index timeout 720 wine ./windows_tests.exe \
    >"$dir/windows_tests.log" 2>&1) || status=$?
  if [ "$index" -eq 0 ]; then
    # Error texts in a language that is not ASCII.
    (cd "$build" && LC_ALL=ko_KR.UTF-8 timeout 120 wine ./windows_tests.exe --gtest_filter='*InTheUsersLanguage*' \
      >"$dir/windows_tests_korean.log" 2>&1) || status=$?
  fi
  return "$status"
}

if [ "${1:-}" = --shard ]; then
  run_shard "$2" "$3"
  exit
fi

cmake --preset mingw
cmake --build --preset mingw
# The dev service runs as the Linux program (built by the unit step; a no-op then).
[ -f build/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default --target tolvera-dev-service

# The prefix kept in the build folder is made once; each shard starts from a copy of it (a copy
# takes a third of a boot), taken while no Wine server of it runs, so that the copy holds
# everything it wrote.
ready="$build/wineprefix"
if [ ! -f "$ready/system.reg" ]; then
  WINEPREFIX="$ready" timeout 300 wineboot -i >/dev/null 2>&1
fi
WINEPREFIX="$ready" wineserver -k 2>/dev/null || true
WINEPREFIX="$ready" wineserver -w 2>/dev/null || true

count="${TOLVERA_WINDOWS_SHARDS:-2}"
pids=()
for index in $(seq 0 $((count - 1))); do
  dir="$build/shard-$index"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -a "$ready" "$dir/wineprefix"
  # Wine links the profile's Documents (and its siblings) to the Unix home, which every shard would
  # then share: one shard's companion would serve, and clear at its quit, the bridge folders
  # another shard's test made there. Each shard's profile gets folders of its own.
  for link in "$dir"/wineprefix/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm "$link" && mkdir "$link"; fi
  done
  bash -euo pipefail "${BASH_SOURCE[0]}" --shard "$index" "$count" >"$dir/shard.log" 2>&1 &
  pids+=($!)
done
status=0
for index in "${!pids[@]}"; do
  shard_status=0
  wait "${pids[$index]}" || shard_status=$?
  dir="$build/shard-$index"
  echo "==> Windows tests, shard $((index + 1)) of $count (status $shard_status; logs in $dir)"
  cat "$dir/shard.log" "$dir/windows_tests.log" 2>/dev/null || true
  [ ! -f "$dir/windows_tests_korean.log" ] || cat "$dir/windows_tests_korean.log"
  if [ "$shard_status" -ne 0 ]; then
    echo "Chromium driver (its log: $dir/chromium-driver.log):"
    tail -n 20 "$dir/chromium-driver.log" 2>/dev/null || true
    status=$shard_status
  fi
done
exit "$status"
