#!/usr/bin/env bash
# Runs every fuzz target in the given build folder for a few seconds each,
# seeded from fuzz/corpus/<target>/, as many at once as there are processors
# (each target is one single-threaded process). Any crash fails the run.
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
slots=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_one() {
  local t=$1 name corpus
  name=$(basename "$t")
  corpus="$root/fuzz/corpus/${name#fuzz_}"
  local seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  mkdir -p "$work/$name"
  "$t" -max_total_time="$seconds" -print_final_stats=0 -rss_limit_mb=2048 "$work/$name" "${seeds[@]}" \
    >"$work/$name.log" 2>&1
}

declare -A pid_of
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= slots)); do wait -n || true; done
  echo "fuzz: $(basename "$t") for ${seconds}s"
  run_one "$t" &
  pid_of[$(basename "$t")]=$!
done

failed=0
for name in "${!pid_of[@]}"; do
  if ! wait "${pid_of[$name]}"; then
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name failed"
    failed=1
  fi
done
((failed == 0)) || exit 1
echo "fuzz: all targets clean"
