#!/bin/sh
# Runs every benchmark script bench/bench_*.sh with the benchmark build directory.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
for s in "$here"/bench_*.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  sh "$s" "$build"
done
