#!/bin/sh
# `reliefgate convert` against the same job through a job file, in the same run: a terrain
# relief (.QRL source) to STL at tolerance 0.033, to VDA at 0.1 and to BMP. Runs alternate,
# REPEAT of each (default 9); the median counts. A job that exports a mesh or patches ends with
# the half-second pause that holds the status display; convert has none, so the ratio is given
# against the job's time as measured and against it without that pause.
# Usage: bench_convert.sh BUILD_DIR   (env: SIZE=4096 REPEAT=9)
set -eu
build=$(cd "$1" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-convert-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
n=${SIZE:-4096}
repeat=${REPEAT:-9}
"$build/gen_relief" TERRAIN.QRL "$n" "$n" terrain
mkdir job cli

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-14s %10s %9s %9s %9s %14s\n' case cells job_s convert_s ratio ratio_no_pause
for c in STL:0.033:0.5 VDA:0.1:0.5 BMP:0.1:0; do
  fmt=${c%%:*}; rest=${c#*:}; tol=${rest%%:*}; pause=${rest#*:}
  : > job.t; : > cli.t
  i=0
  while [ $i -lt "$repeat" ]; do
    printf 'QUELLE=../TERRAIN.QRL\r\nZIEL=OUT.%s\r\nEXPORTTOLERANZ=%s\r\n' "$fmt" "$tol" > job/MorvexDa.TXT
    t0=$(now); (cd job && "$bin"); t1=$(now)
    grep -q 'FEHLER=0' job/MorvexDa.TXT || { echo "job failed" >&2; exit 1; }
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >> job.t
    opt="--tolerance $tol"; [ "$pause" = 0 ] && opt=""
    t0=$(now); "$bin" convert TERRAIN.QRL "cli/OUT.$fmt" $opt --quiet > /dev/null 2> cli.err; t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >> cli.t
    cmp -s "job/OUT.$fmt" "cli/OUT.$fmt" || { echo "outputs differ for $fmt" >&2; exit 1; }
    i=$((i + 1))
  done
  j=$(median < job.t); k=$(median < cli.t)
  awk -v c="$fmt@$tol" -v n=$((n * n)) -v j="$j" -v k="$k" -v p="$pause" \
    'BEGIN { printf "%-14s %10d %9.3f %9.3f %9.3f %14.3f\n", c, n, j, k, k / j, k / (j - p) }'
done
