# The file bridge's request parser and claim under libFuzzer, bounded (FUZZ_SECONDS, default 20).
# A longer run by hand: FUZZ_SECONDS=600 bash scripts/test.d/70-fuzz.sh
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target bridge_request_fuzz
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/bridge_request/* "$corpus"/
# max_len above the claim's 16,384-byte limit, so both sides of it are explored.
./build-fuzz/fuzz/bridge_request_fuzz "$corpus" -max_len=17000 -max_total_time="${FUZZ_SECONDS:-20}" \
  -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
