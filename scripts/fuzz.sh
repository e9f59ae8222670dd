#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [SECONDS]   seconds per target (default 20); 0 runs until stopped
# The corpus of each target lives in fuzz/corpus/<target>/; inputs that found a
# fault are kept there, so every later run tries them again first.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target lines_fuzz destination_fuzz merge_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in lines destination merge; do
  echo "== fuzz: $target (${seconds}s)"
  mkdir -p "$work/$target"
  args=(-max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="fuzz/corpus/$target/crash-")
  [ "$seconds" != 0 ] && args+=(-max_total_time="$seconds")
  # New inputs go to a scratch folder; the kept corpus only grows by crashes.
  build/fuzz/fuzz/${target}_fuzz "${args[@]}" "$work/$target" "fuzz/corpus/$target" 2>"$work/$target.log" || {
    tail -40 "$work/$target.log"
    echo "fuzz: $target found a fault; the input is in fuzz/corpus/$target/"
    exit 1
  }
  grep -E 'stat::number_of_executed_units|Done' "$work/$target.log" | tail -2
done
