#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (FUZZ_SECONDS, default 20).
#   scripts/fuzz.sh            # e.g. FUZZ_SECONDS=600 scripts/fuzz.sh for a longer run
# clang 16 is used because it is the first clang that compiles the standard library's
# std::expected; it still reports an older concepts level, hence the macro in the preset.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp tests/fuzz/corpus/* "$work"/
# max_len above the claim's 16,384-byte limit, so both sides of it are explored.
./build-fuzz/tests/fuzz/fuzz_bridge_request "$work" -max_len=17000 -max_total_time="$seconds" \
  -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 2>&1 | tail -n 40
