#!/bin/sh
# ASCII point import of 2 000 000 points at step 0.05 (a 2000 x 2000 grid) against reading the
# same text with a plain line reader, both in the same run (best of three each).
# Usage: bench_import_points.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-points-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
points=${POINTS:-2000000}
"$build/gen_points" PTS.ASC "$points"
bytes=$(wc -c < PTS.ASC)
cat PTS.ASC > /dev/null

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -n 1; }

reads=""
for i in 1 2 3; do
  t0=$(now); "$build/gen_points" --read PTS.ASC > /dev/null; t1=$(now)
  reads="$reads $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
done
floor=$(best $reads)

runs=""
rss=0
for i in 1 2 3; do
  rm -f RELAR0.TMR RELAR0.BAK ROSICH.TMR VekAR2.TMP
  printf 'QUELLE=PTS.ASC\r\nRASTAUFLX=0.05\r\nRASTAUFLY=0.05\r\n' > MorvexDa.TXT
  t0=$(now); /usr/bin/time -f '%M' -o rss.txt "$bin"; t1=$(now)
  grep -q 'FEHLER=0' MorvexDa.TXT || { echo "import failed: $(cat MorvexDa.TXT)"; exit 1; }
  runs="$runs $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  r=$(cat rss.txt); [ "$r" -gt "$rss" ] && rss=$r
done
secs=$(best $runs)
cells=$(od -An -tu2 -j2 -N4 RELAR0.TMR | awk '{ print $1 "x" $2 }')
awk -v p="$points" -v b="$bytes" -v s="$secs" -v r="$rss" -v f="$floor" -v c="$cells" 'BEGIN {
  printf "%-14s %9.1f MB %7.3f s  peak %6.1f MB  %10.0f points/s  grid %s\n", "import .ASC", b / 1e6, s, r / 1024, p / s, c
  printf "%-14s %9.1f MB %7.3f s  ratio %5.2f (target 3)\n", "line reader", b / 1e6, f, s / f }'
