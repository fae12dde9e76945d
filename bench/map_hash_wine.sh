#!/bin/bash
# The map hash under Wine beside Linux, in one run: one 512 MiB map file, hashed in turns by
# `openssl dgst -sha256`, by hashMap in the Linux build (when built) and by hashMap in the Windows
# build under Wine, RUNS times each; prints each one's best throughput and the ratios to openssl.
#
#   bench/map_hash_wine.sh [RUNS]   (after the mingw build; the Linux tool is used when build/ has it)
set -euo pipefail
runs="${1:-3}"
root="$(cd "$(dirname "$0")/.." && pwd)"
win_tool="$root/build-mingw/map_hash_tool.exe"
linux_tool="$root/build/bench/map_hash_tool"
[ -x "$linux_tool" ] || linux_tool="$root/build/map_hash_tool"
[ -f "$win_tool" ] || { echo "build the mingw preset's map_hash_tool first" >&2; exit 2; }
export WINEPREFIX="${WINEPREFIX:-$root/build-mingw/wineprefix}"
. "$root/scripts/wine-env.sh"

map="$(mktemp -d)/bench.w3x"
trap 'rm -rf "$(dirname "$map")"' EXIT
head -c $((512 * 1024 * 1024)) /dev/urandom >"$map"
win_map="$(winepath -w "$map" 2>/dev/null)"
# The page cache holds the file, so every reader reads from memory; one start of Wine's server.
cat "$map" >/dev/null
wineserver -p 60 2>/dev/null || true

best() { sort -g | head -n1; }
o=(); w=(); l=()
for _ in $(seq "$runs"); do
  s=$(date +%s.%N); want=$(openssl dgst -sha256 -r "$map" | cut -c1-64); e=$(date +%s.%N)
  o+=("$(echo "$e - $s" | bc -l)")
  # The Windows tool times its own hash, so Wine's start-up is not counted.
  read -r got t < <(wine "$win_tool" "$win_map" 1 | tr -d '\r')
  [ "$got" = "$want" ] || { echo "digests differ: $got vs $want" >&2; exit 1; }
  w+=("$t")
  if [ -x "$linux_tool" ]; then
    read -r got t < <("$linux_tool" "$map" 1)
    [ "$got" = "$want" ] || { echo "digests differ: $got vs $want" >&2; exit 1; }
    l+=("$t")
  fi
done
wineserver -k 2>/dev/null || true
gib=0.5
ob=$(printf '%s\n' "${o[@]}" | best); wb=$(printf '%s\n' "${w[@]}" | best)
printf 'openssl dgst (Linux)        %6.2f GiB/s\n' "$(echo "$gib / $ob" | bc -l)"
printf 'hashMap, Windows under Wine %6.2f GiB/s   ratio to openssl %.2f\n' "$(echo "$gib / $wb" | bc -l)" "$(echo "$ob / $wb" | bc -l)"
if [ ${#l[@]} -gt 0 ]; then
  lb=$(printf '%s\n' "${l[@]}" | best)
  printf 'hashMap, Linux              %6.2f GiB/s   ratio to openssl %.2f   Wine/Linux %.2f\n' \
    "$(echo "$gib / $lb" | bc -l)" "$(echo "$ob / $lb" | bc -l)" "$(echo "$lb / $wb" | bc -l)"
fi
