#!/bin/sh
# Finishing programs on the synthetic relief of bench/toolpath_relief.py (0.05 mm cells, ball
# 3 mm, stepover 0.3 mm, lines along X and Y): wall seconds, peak RSS against the relief's
# size, lines, for 1 and THREADS threads (default 5) on SIZE x SIZE cells (default 4096). With
# LINUXCNC_ROOT set (linuxcnc-uspace unpacked with apt-get download + dpkg -x, see
# toolpath_bench.py) the one-core comparison with image-to-gcode on 1024 x 1024 follows.
# Usage: bench_toolpath.sh BUILD_DIR   (env: SIZE=4096 THREADS=5 LINUXCNC_ROOT=...)
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-toolpath-XXXXXX)
trap 'rm -rf "$work"' EXIT
n=${SIZE:-4096}
threads=${THREADS:-5}
/usr/bin/python3 "$here/toolpath_relief.py" "$n" "$work/relief.qrl"
relief_kb=$(( $(stat -c %s "$work/relief.qrl") / 1024 ))
for t in 1 "$threads"; do
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$work/rss.txt" "$bin" toolpath "$work/relief.qrl" "$work/out.nc" \
    --tool ball:3 --stepover 0.3 --direction xy --threads "$t" --quiet > "$work/said.txt"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v rss="$(cat "$work/rss.txt")" -v r="$relief_kb" -v t="$t" \
      -v lines="$(wc -l < "$work/out.nc")" -v n="$n" \
      'BEGIN { printf "toolpath %dx%d ball 3 stepover 0.3 xy, %d threads: %.2f s, peak %.0f MB (%.2f x the relief), %d lines\n", n, n, t, b - a, rss / 1024, rss / r, lines }'
done
if [ -n "${LINUXCNC_ROOT:-}" ]; then
  /usr/bin/python3 "$here/toolpath_bench.py" "$bin" "$LINUXCNC_ROOT" 1024 "$work/compare"
fi
