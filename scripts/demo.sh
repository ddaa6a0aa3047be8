#!/usr/bin/env bash
# Builds the tools and runs each on built-in sample data; results land in out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
export TAVRO_BUILD="$PWD/build/default"
export TAVRO_DIST="$TAVRO_BUILD/dist"
export TAVRO_DEMO_OUT="$PWD/out/demo"
rm -rf "$TAVRO_DEMO_OUT"
mkdir -p "$TAVRO_DEMO_OUT"
# Each tool adds one script to scripts/demo.d; they run in name order.
for step in scripts/demo.d/*.sh; do
  [[ -e "$step" ]] || continue
  echo "== $(basename "$step" .sh)"
  bash "$step"
done
echo "== demo output in $TAVRO_DEMO_OUT"
ls -l "$TAVRO_DEMO_OUT"
