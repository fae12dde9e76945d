#!/usr/bin/env bash
# scripts/run.sh with the real dev service (its program is the argument) on a loopback of the
# test's own (a network namespace, so that the port run.sh takes is free of anything else here),
# with stand-ins for the set-up, the build and the program: the program is started only once the
# service listens, and when another process holds the port, run.sh stops with a line naming the
# port and that process, found by ss or, without ss, through /proc.
#   run_test.sh DEV_SERVICE
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: run_test.sh DEV_SERVICE" >&2; exit 2; }
if [ -z "${RUN_TEST_IN_NAMESPACE:-}" ]; then
  # Where the system refuses a namespace of our own, the fixed port cannot be had safely: skipped.
  if ! unshare --map-root-user --net true 2>/dev/null; then
    echo "no network namespace can be made here; skipped" >&2
    exit 77
  fi
  RUN_TEST_IN_NAMESPACE=1 exec unshare --map-root-user --net bash "$0" "$@"
fi
ip link set lo up || exit 1
root="$(cd "$(dirname "$0")/../.." && pwd)"
port=47831
work="$(mktemp -d)"
holder_pid=""
cleanup() {
  [ -z "$holder_pid" ] || kill "$holder_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
set -e
mkdir -p "$work/tree/scripts" "$work/tree/build" "$work/bin" "$work/no-ss"
cp "$root/scripts/run.sh" "$root/scripts/dev-service.sh" "$work/tree/scripts/"
ln -s "$(realpath "$1")" "$work/tree/build/tolvera-dev-service"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\n[ "$1" = -- ] && shift\nexec "$@"\n' >"$work/bin/dbus-run-session"
printf '#!/bin/sh\nexit 1\n' >"$work/no-ss/ss"
# The program: it says that it ran, and whether something answered on the port then.
cat >"$work/tree/build/tolvera-reforged-companion" <<PROGRAM
#!/usr/bin/env bash
if exec 3<>/dev/tcp/127.0.0.1/$port; then echo "ran, the port answered"; else echo "ran, nothing on the port"; fi >"$work/program"
PROGRAM
chmod +x "$work/tree/scripts/setup.sh" "$work/bin"/* "$work/no-ss/ss" "$work/tree/build/tolvera-reforged-companion"
set +e

# case | the port held (yes/no) | PATH before the system's | run.sh's status 0 (yes/no) |
# what the program said ("-" not started) | what run.sh says on its error stream
cases=(
  "a free port|no|$work/bin|yes|ran, the port answered|"
  "a held port, named by ss|yes|$work/bin|no|-|the dev service cannot listen on port $port: python3 (pid HOLDER) holds it"
  "a held port, named through /proc|yes|$work/no-ss:$work/bin|no|-|the dev service cannot listen on port $port: python3 (pid HOLDER) holds it"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name held path want_ok want_program want_error <<<"$c"
  rm -f "$work/program" "$work/listening"
  holder_pid=""
  if [ "$held" = yes ]; then
    python3 -c 'import signal, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
open(sys.argv[2], "w").close()
signal.pause()' "$port" "$work/listening" &
    holder_pid=$!
    until [ -e "$work/listening" ] || ! kill -0 "$holder_pid" 2>/dev/null; do sleep 0.05; done
    want_error=${want_error/HOLDER/$holder_pid}
  fi
  DISPLAY=:0 PATH="$path:$PATH" bash "$work/tree/scripts/run.sh" >"$work/out" 2>"$work/err"
  status=$?
  said="-"
  [ ! -f "$work/program" ] || said=$(cat "$work/program")
  ok=true
  if [ "$want_ok" = yes ]; then [ $status -eq 0 ] || ok=false; else [ $status -ne 0 ] || ok=false; fi
  [ "$said" = "$want_program" ] || ok=false
  [ -z "$want_error" ] || grep -qxF "$want_error; stop that or free the port" "$work/err" || ok=false
  if ! $ok; then
    echo "FAIL $name: status $status, the program: $said" >&2
    cat "$work/out" "$work/err" >&2
    failures=$((failures + 1))
  fi
  if [ -n "$holder_pid" ]; then
    kill "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
    holder_pid=""
  fi
done
((failures == 0)) && echo "run.sh: ${#cases[@]} cases pass"
