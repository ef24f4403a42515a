#!/bin/sh
# Runs every fuzz target in BUILD for SECONDS each, seeded from tests/fixtures and the shared corpus.
# Usage: run-fuzz.sh BUILD SECONDS
set -eu
build=$1; secs=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
status=0
for t in "$build"/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="$top/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds=""
  [ -f "$here/$name.seeds" ] && seeds=$(sed "s|^|$top/|" "$here/$name.seeds" | while read -r d; do [ -e "$d" ] && printf '%s ' "$d"; done)
  echo "== $name ($secs s)"
  if ! "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$top/fuzz/" "$corpus" $seeds >"$build/$name.log" 2>&1; then
    echo "   FAILED: see $build/$name.log"; tail -n 30 "$build/$name.log"; status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$name.log" || true
  fi
done
exit $status
