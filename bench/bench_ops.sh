#!/bin/sh
# Relief operations on 2000 x 2000 and 4000 x 4000 reliefs (step 0.05): every filter, the gap
# closing at tolerances 0.5, 2 and 5, the kernels alone, and OpenCV's closing and filter2D on
# the same arrays. One line per case, then the ratios the targets are stated in.
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench_ops
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
out=$tmp/results.txt
# The OpenCV baseline needs the distribution's python3-opencv: prefer the system interpreter.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
: >"$out"
for n in ${RG_BENCH_SIZES:-2000 4000}; do
  "$bin" gen "$n" "in$n.qrl"
  "$bin" kernels "in$n.qrl" | tee -a "$out"
  for op in 1 2 3 4 5; do "$bin" run "in$n.qrl" "$op" | tee -a "$out"; done
  for tol in 0.5 2 5; do "$bin" run "in$n.qrl" 6 "$tol" | tee -a "$out"; done
  # disk radius in cells at step 0.05: tolerance / 2 / 0.05
  "$py" "$here/bench_ops_cv.py" "in$n.qrl" 5 20 50 | tee -a "$out"
done
echo "-- ratios (same run; size per line)"
awk '
  { split($2, d, "x"); n = d[1]; t[$1 "@" n] = $3 }
  END {
    for (k in t) { split(k, p, "@"); sizes[p[2]] = 1 }
    for (n in sizes) {
      g5 = t["gapclose_tol5@" n]; g05 = t["gapclose_tol0.5@" n]; cv = t["cv_close_r50@" n]
      s7 = t["smooth7@" n]; k7 = t["kernel_smooth7@" n]; f2 = t["cv_filter2D_7x7@" n]
      if (cv != "" && g5 > 0) printf "%s: OpenCV closing r50 / our gap closing tol 5 = %.2f (target >= 3)\n", n, cv / g5
      if (g05 > 0) printf "%s: gap closing tol 5 / tol 0.5 = %.2f (target <= 4)\n", n, g5 / g05
      if (f2 != "" && f2 > 0) printf "%s: smooth7 job / OpenCV filter2D 7x7 = %.2f, kernel alone %.2f (target <= 2)\n", n, s7 / f2, k7 / f2
      split("smooth5 refine+smooth7 spikes median", f, " ")
      if (s7 > 0) printf "%s: refine+smooth7 per output cell (4x the cells) / smooth7 = %.2f\n", n, t["refine+smooth7@" n] / 4 / s7
      for (i = 1; i <= 4; i++) if (s7 > 0) printf "%s: %s / smooth7 = %.2f (target <= 2)\n", n, f[i], t[f[i] "@" n] / s7
    }
  }' "$out"
