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
# The whole command (import, estimate, mesh, write and deliver the binary STL; surface, then the
# solid) against the mesher it runs, in process, at the same threads: REPEAT pairs, the mesher
# alone and then the command, each pair's ratio command / mesher, and the median of the ratios
# (pairs follow the machine's drift; the median leaves out a pair that another load disturbed).
seconds() {  # wall seconds of the command given
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
best_of() {  # best wall seconds of REPEAT runs of the command given
  b=""
  for r in $(seq "$repeat"); do
    t=$(seconds "$@")
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
  done
  echo "$b"
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for pair in 0.065:65 0.0033:3.3; do
  tol=${pair%%:*} units=${pair#*:}
  "$build/reliefgate" convert TERRAIN.QRL OUT.STL --mesh bounded --tolerance $tol --quiet >convert.txt 2>/dev/null
  faces=$(sed 's/.*, \([0-9]*\) faces.*/\1/' convert.txt)
  for solid in "" "--solid 2"; do
    : > pairs.txt
    for r in $(seq "$repeat"); do
      m=$("$build/bench_bounded_mesh" TERRAIN.QRL "$units" --repeat 1 --no-check | sed 's/.*: \([0-9.]*\) s,.*/\1/')
      c=$(seconds "$build/reliefgate" convert TERRAIN.QRL OUT.STL --mesh bounded --tolerance $tol $solid --quiet)
      echo "$m $c" >> pairs.txt
    done
    awk -v tol="$tol" -v solid="${solid:-surface}" -v faces="$faces" -v th="${RG_THREADS:-all}" \
      -v m="$(cut -d' ' -f1 pairs.txt | median)" -v c="$(cut -d' ' -f2 pairs.txt | median)" \
      -v q="$(awk '{ print $2 / $1 }' pairs.txt | median)" \
      -v lo="$(awk '{ print $2 / $1 }' pairs.txt | sort -n | head -1)" -v hi="$(awk '{ print $2 / $1 }' pairs.txt | sort -n | tail -1)" \
      'BEGIN { printf "convert --mesh bounded --tolerance %s %s (%s threads, %s surface faces): %.3f s against the mesher %.3f s (medians): %.2f x the mesher (pairs %.2f .. %.2f)\n", tol, solid, th, faces, c, m, q, lo, hi }'
  done
done
# What no conversion beats: the relief read from the page cache, the last STL written and flushed.
read=$(best_of dd if=TERRAIN.QRL of=/dev/null bs=4M)
write=$(best_of dd if=OUT.STL of=COPY.STL bs=4M conv=fsync)
awk -v r="$read" -v w="$write" 'BEGIN { printf "I/O alone: relief read %.3f s, STL written and flushed %.3f s\n", r, w }'
t0=$(date +%s.%N)
"$build/reliefgate" preview TERRAIN.QRL LOOK.PNG --quiet >/dev/null
t1=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "preview 1024 px: %.3f s\n", b - a }'
