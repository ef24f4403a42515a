#!/bin/sh
# Runs every fuzz target in BUILD for SECONDS each, seeded from tests/fixtures, the kept crash
# inputs in tests/fixtures/fuzz/<name> and the shared corpus. Nothing is written into the source
# tree: each target works in its own directory BUILD/fuzz-run/<target>/ (the corpus it grows,
# crash artifacts and its log). Exits non-zero when any target reports a crash, leak, timeout
# or out-of-memory.
# Inputs are limited to FUZZ_MAX_LEN bytes (default 32768; larger seeds are cut there), so that
# the fuzzer spends its time on many inputs instead of a few huge ones. A target's own flags, one
# a line, are in fuzz/<target>.options (a smaller -max_len, say); FUZZ_MAX_LEN, when set, still
# holds for every target.
# Usage: run-fuzz.sh BUILD SECONDS
set -eu
build=$(cd "$1" && pwd); secs=$2
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
status=0
found=0
for t in "$build"/fuzz_*; do
  [ -f "$t" ] && [ -x "$t" ] || continue
  name=$(basename "$t")
  short=${name#fuzz_}
  work="$build/fuzz-run/$name"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/cwd"
  seeds=""
  if [ -f "$here/$name.seeds" ]; then
    for d in $(sed "s|^|$top/|" "$here/$name.seeds"); do
      [ -e "$d" ] && seeds="$seeds $d"
    done
  fi
  [ -d "$top/tests/fixtures/fuzz/$short" ] && seeds="$seeds $top/tests/fixtures/fuzz/$short"
  options=""
  if [ -f "$here/$name.options" ]; then
    options=$(grep -v '^#' "$here/$name.options" | tr '\n' ' ')
  fi
  [ -n "${FUZZ_MAX_LEN:-}" ] && options="$options -max_len=$FUZZ_MAX_LEN"
  found=$((found + 1))
  echo "== $name ($secs s)"
  # Targets change into a scratch directory of their own; every path given here is absolute.
  if ! (cd "$work/cwd" && "$t" -max_total_time="$secs" -max_len=32768 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" $options "$work/corpus" $seeds \
        >"$work/log.txt" 2>&1); then
    echo "   FAILED: see $work/log.txt and $work/artifacts/"; tail -n 30 "$work/log.txt"; status=1
  else
    grep -E '^stat::number_of_executed_units' "$work/log.txt" || true
  fi
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets in $build"; status=1
fi
exit $status
