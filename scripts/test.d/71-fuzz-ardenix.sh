# The Ardenix request and answer-script fuzz target, built with clang, for a bounded time on a
# scratch copy of its seed corpus (what it finds is not kept). Longer runs: raise -max_total_time.
cmake --preset fuzz
cmake --build --preset fuzz --target ardenix_fuzz
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp fuzz/corpus/ardenix/* "$corpus"/
./build-fuzz/fuzz/ardenix_fuzz -max_total_time="${FUZZ_SECONDS:-30}" -max_len=24000 -print_final_stats=1 "$corpus"
