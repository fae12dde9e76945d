# The hand-written matchers against the RE2 expressions they stand for, under libFuzzer, bounded
# (FUZZ_SECONDS, default 25) on a scratch copy of the seed corpus (what it finds is not kept).
cmake --preset fuzz >/dev/null
cmake --build build-fuzz --target patterns_fuzz
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/patterns/* "$corpus"/
./build-fuzz/fuzz/patterns_fuzz "$corpus" -dict=fuzz/patterns.dict -max_len=512 \
  -max_total_time="${FUZZ_SECONDS:-25}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
