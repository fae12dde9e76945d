# Starting the dev service for a program to talk to; sourced, not run:
#   . scripts/dev-service.sh
#   start_dev_service PROGRAM PORT    (sets dev_service_pid)
# Returns once the service listens on loopback PORT. When it cannot listen, says so in one line that
# names the port and, when ss or /proc can tell, the process that holds it, and fails: a program
# started then would talk to whatever holds the port.

# The process listening on TCP PORT, as "NAME (pid N)"; fails when neither ss nor /proc tells.
port_holder() {
  local port=$1 found hex inode fd pid
  if found=$(ss -Hltnp "sport = :$port" 2>/dev/null) &&
    [[ $found =~ users:\(\(\"([^\"]+)\",pid=([0-9]+) ]]; then
    echo "${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
    return 0
  fi
  # The listening socket's inode (state 0A), then a process that has it open.
  printf -v hex '%04X' "$port"
  inode=$(awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10; exit }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$inode" ] || return 1
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    echo "$(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid)"
    return 0
  done
  return 1
}

start_dev_service() {
  local program=$1 port=$2 out holder tries=0
  out=$(mktemp)
  # Its error goes to the caller's error stream as it is; its one line on standard output says
  # that it listens.
  "$program" --port "$port" >"$out" &
  dev_service_pid=$!
  until grep -q '^tolvera-dev-service listening on ' "$out"; do
    if ! kill -0 "$dev_service_pid" 2>/dev/null; then
      wait "$dev_service_pid" 2>/dev/null || true
      rm -f "$out"
      if holder=$(port_holder "$port"); then
        echo "the dev service cannot listen on port $port: $holder holds it; stop that or free the port" >&2
      else
        echo "the dev service cannot listen on port $port" >&2
      fi
      return 1
    fi
    # It listens within milliseconds; a service that neither listens nor ends is stuck.
    if ((++tries == 600)); then
      kill "$dev_service_pid" 2>/dev/null || true
      rm -f "$out"
      echo "the dev service did not start listening on port $port within 30 s" >&2
      return 1
    fi
    sleep 0.05
  done
  rm -f "$out"
}
