#!/bin/sh
# The error-bounded mesher on the 4096 x 4096 terrain relief at 65 and 3.3 height units
# (0.065 and 0.0033 mm): the tiled mesher on every core against plain greedy insertion (one tile
# over the whole relief, one thread) in the same run. Per case: best seconds, triangles and the
# largest vertical error measured at every grid point; then the ratios.
# Usage: bench_bounded_mesh.sh BUILD_DIR   (env: SIZE=4096 REPEAT=3)
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/rg-bench-bounded-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
n=${SIZE:-4096}
repeat=${REPEAT:-3}
"$build/gen_relief" TERRAIN.QRL "$n" "$n" terrain
"$build/bench_bounded_mesh" TERRAIN.QRL 65 3.3 --repeat "$repeat" | tee tiled.txt
RG_THREADS=1 "$build/bench_bounded_mesh" TERRAIN.QRL 65 3.3 --repeat 1 --tile 4096 | tee greedy.txt
# Ratios per tolerance: greedy time / tiled time, tiled triangles / greedy triangles.
paste -d '\n' tiled.txt greedy.txt | awk '
  { for (i = 1; i <= NF; ++i) { if ($i == "s,") t = $(i - 1); if ($i == "triangles,") c = $(i - 1);
                                if ($i == "tol") tol = $(i + 1) }
    if (NR % 2 == 1) { tt = t; tc = c } else
      printf "tolerance %s units: tiled %.2f x faster than greedy, %.3f x its triangles\n", tol, t / tt, tc / c }'
# The whole command: import, mesh and write the binary STL (surface, then the solid).
for tol in 0.065 0.0033; do
  t0=$(date +%s.%N)
  "$build/reliefgate" convert TERRAIN.QRL OUT.STL --mesh bounded --tolerance $tol --quiet >convert.txt 2>/dev/null
  t1=$(date +%s.%N)
  "$build/reliefgate" convert TERRAIN.QRL SOLID.STL --mesh bounded --tolerance $tol --solid 2 --quiet >/dev/null 2>&1
  t2=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v tol="$tol" -v faces="$(sed 's/.*, \([0-9]*\) faces.*/\1/' convert.txt)" \
    'BEGIN { printf "convert --mesh bounded --tolerance %s: %.3f s (%s faces), with --solid 2: %.3f s\n", tol, b - a, faces, c - b }'
done
t0=$(date +%s.%N)
"$build/reliefgate" preview TERRAIN.QRL LOOK.PNG --quiet >/dev/null
t1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "preview 1024 px: %.3f s\n", b - a }'
