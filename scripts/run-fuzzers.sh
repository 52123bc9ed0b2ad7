#!/usr/bin/env bash
# Runs every fuzz target in the given build folder for a few seconds each,
# seeded from fuzz/corpus/<target>/. Any crash fails the run.
set -euo pipefail
build=$1
seconds=${2:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets built"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=2048 "$work" "${seeds[@]}" >"$work.log" 2>&1 || {
    tail -n 60 "$work.log"
    echo "fuzz: $name failed"
    exit 1
  }
  rm -rf "$work" "$work.log"
done
echo "fuzz: all targets clean"
