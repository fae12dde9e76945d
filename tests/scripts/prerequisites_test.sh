#!/usr/bin/env bash
# scripts/prerequisites.sh against stand-ins for node, npm, dotnet and apt-cache: which versions
# it takes, what it asks setup to install, and the lines it stops with.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/prerequisites.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# case | node --version ("-" none) | npm present | dotnet --list-sdks versions ("-" no dotnet) |
# nodejs candidate | npm candidate | dotnet-sdk-8.0 candidate ("-" none) |
# expected status | expected packages (space-separated) | expected error lines, "~"-separated
cases=(
  "fits|v20.20.2|yes|8.0.100|-|-|-|0||"
  "lowest 20 that fits|v20.19.0|yes|6.0.428|-|-|-|0||"
  "22 that fits|v22.12.0|yes|8.0.100|-|-|-|0||"
  "later major|v24.1.0|yes|10.0.401|-|-|-|0||"
  "20 too old|v20.18.3|yes|8.0.100|-|-|-|1||Node.js ^20.19.0 or >=22.12.0*v20.18.3"
  "21 is outside the range|v21.7.3|yes|8.0.100|-|-|-|1||Node.js*v21.7.3"
  "22 too old|v22.11.0|yes|8.0.100|-|-|-|1||Node.js*v22.11.0"
  "node without npm|v22.12.0|no|8.0.100|-|-|-|1||npm*v22.12.0"
  "no node, Debian 12 offers 18|-|no|8.0.100|18.20.4+dfsg-1~deb12u3|9.2.0~ds1-1|-|1||Node.js*18.20.4"
  "no node, a source offers 22|-|no|8.0.100|22.12.0-1nodesource1|-|-|0|nodejs|"
  "no node, a source offers 20.19 and npm|-|no|8.0.100|1:20.19.5+dfsg-1|9.2.0~ds1-1|-|0|nodejs npm|"
  "no dotnet and none offered|v20.20.2|yes|-|-|-|-|1||.NET SDK 6 or newer*WebView2"
  "dotnet with only an old SDK|v20.20.2|yes|5.0.408 3.1.426|-|-|-|1||.NET SDK"
  "dotnet without an SDK|v20.20.2|yes||-|-|-|1||.NET SDK"
  "no dotnet, a source offers it|v20.20.2|yes|-|-|-|8.0.123-1|0|dotnet-sdk-8.0|"
  "both missing|-|no|-|18.20.4+dfsg-1~deb12u3|-|-|1||Node.js*18.20.4~.NET SDK"
)

failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r name node npm sdks nodejs_c npm_c dotnet_c want_status want_packages want_errors <<<"$c"
  bin="$work/$RANDOM$RANDOM"
  mkdir -p "$bin"
  for tool in sed head; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  [ "$node" = - ] || printf '#!/bin/sh\necho %s\n' "$node" >"$bin/node"
  [ "$npm" = yes ] && printf '#!/bin/sh\necho 10.0.0\n' >"$bin/npm"
  if [ "$sdks" != - ]; then
    {
      echo '#!/bin/sh'
      echo '[ "$1" = --list-sdks ] || exit 1'
      for s in $sdks; do echo "echo '$s [/usr/share/dotnet/sdk]'"; done
    } >"$bin/dotnet"
  fi
  {
    echo '#!/bin/sh'
    echo 'echo "$2:"; echo "  Installed: (none)"'
    echo 'case "$2" in'
    for p in "nodejs:$nodejs_c" "npm:$npm_c" "dotnet-sdk-8.0:$dotnet_c"; do
      v=${p#*:}
      [ "$v" = - ] && v="(none)"
      echo "  ${p%%:*}) echo '  Candidate: $v';;"
    done
    echo '  *) ;;'
    echo 'esac'
  } >"$bin/apt-cache"
  chmod +x "$bin"/*

  out=$(PATH="$bin" "$BASH" "$script" 2>"$bin/errors")
  status=$?
  packages=$(echo $out)
  ok=true
  [ "$status" = "$want_status" ] || ok=false
  [ "$packages" = "$want_packages" ] || ok=false
  IFS='~' read -ra wanted <<<"$want_errors"
  [ "$(grep -c . "$bin/errors")" = "${#wanted[@]}" ] || ok=false
  i=0
  while IFS= read -r line; do
    # shellcheck disable=SC2053
    [[ $line == "setup: missing "${wanted[i]}* ]] || ok=false
    i=$((i + 1))
  done <"$bin/errors"
  if ! $ok; then
    echo "FAIL $name: status $status (want $want_status), packages '$packages' (want '$want_packages'), errors:" >&2
    cat "$bin/errors" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "prerequisites: ${#cases[@]} cases pass"
