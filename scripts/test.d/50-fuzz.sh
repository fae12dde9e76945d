# The request parser and the claim under libFuzzer for a bounded time (scripts/fuzz.sh).
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" "$(dirname "${BASH_SOURCE[0]}")/../fuzz.sh"
