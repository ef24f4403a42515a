#!/bin/sh
# The "target may be large" estimate against the bytes written, for every surface target kind
# over a smooth, a noisy and a terrain relief at three tolerances. The warning is forced for
# every case (RG_WARN_TARGET_BYTES=1); the estimate should lie between 1 and 3 times the written
# size. One line per case: relief, target, tolerance, estimated and written bytes, their ratio,
# the conversion's seconds with the estimate and without it.
# Usage: bench_estimates.sh BUILD_DIR   (env: SIZE=2048 TOLERANCES="0.1 0.02 0.005")
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/rg-bench-estimates-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
n=${SIZE:-2048}
tolerances=${TOLERANCES:-"0.1 0.02 0.005"}
"$build/gen_relief" smooth.QRL "$n" "$n" smooth
"$build/gen_relief" noisy.QRL "$n" "$n" rough
"$build/gen_relief" terrain.QRL "$n" "$n" terrain
printf '%-8s %-12s %6s %14s %14s %6s %8s %8s\n' relief target tol estimated written ratio s s-plain
for relief in smooth noisy terrain; do
  for target in ${TARGETS:-stl "stl blocks" dxf "dxf blocks" obj vda vbi}; do
    ext=${target%% *}
    mesh=""
    [ "$target" = "$ext" ] || mesh="--mesh blocks"
    for tol in $tolerances; do
      t0=$(date +%s.%N)
      RG_WARN_TARGET_BYTES=1 "$build/reliefgate" convert $relief.QRL OUT.$ext $mesh \
        --tolerance "$tol" --quiet >/dev/null 2>err.txt
      t1=$(date +%s.%N)
      # The same conversion where no estimate is needed (a limit no target reaches).
      RG_WARN_TARGET_BYTES=1e18 "$build/reliefgate" convert $relief.QRL PLAIN.$ext $mesh \
        --tolerance "$tol" --quiet >/dev/null 2>/dev/null
      t2=$(date +%s.%N)
      written=$(wc -c <OUT.$ext | tr -d ' ')
      said=$(sed -n 's/.*may be large: about \([0-9.]*\) \([a-zA-Z]*\).*/\1 \2/p' err.txt)
      awk -v r="$relief" -v t="$target" -v tol="$tol" -v said="$said" -v w="$written" \
          -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
        split(said, p, " "); f = p[2] == "MB" ? 1048576 : p[2] == "kB" ? 1024 : 1
        e = p[1] * f
        printf "%-8s %-12s %6s %14.0f %14d %6.2f %8.2f %8.2f\n", r, t, tol, e, w, e / w, b - a, c - b }'
    done
  done
done
