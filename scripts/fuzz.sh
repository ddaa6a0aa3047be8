#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds
# (default 60), starting from its seed corpus when it has one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
build=build/fuzz
# Each fuzz target is listed in fuzzers.txt by the build, with its seed folder.
while read -r target seeds; do
  [[ -n "$target" ]] || continue
  corpus=$(mktemp -d)
  if [[ -n "$seeds" && -d "$seeds" ]]; then cp -r "$seeds"/. "$corpus"/; fi
  echo "== fuzzing $target for ${seconds}s"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 15
  rm -rf "$corpus"
done < "$build/fuzzers.txt"
