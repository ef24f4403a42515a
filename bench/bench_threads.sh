#!/bin/sh
# Worker threads and scaling of the relief operations and the mesh export, as whole jobs through
# the converter (process start, backup and its removal included). One line per case, every ratio
# measured in this run (best of REPEAT runs each):
#   threads  CASE  SIZE  one-thread s  all-threads s  speed-up  peak RSS MB (all threads)
#   opencv   CASE  SIZE  our job s  OpenCV kernel s (warm, best of 3)  ratio
#   scaling  CASE  sizes  seconds per size  exponent of a least-squares fit of log time on log
#            cells (1 = time grows as the cells), and the step ratios t(2n) / (4 t(n)) (the
#            per-cell time of a size against the size before)
# Usage: bench_threads.sh BUILD_DIR   (env: SIZE=4096 SIZES="1024 2048 4096 8192 16384"
#        REPEAT=3; BUILD_DIR with -DRG_BENCH=ON; OpenCV: the distribution's python3-opencv)
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/reliefgate
n=${SIZE:-4096}
sizes=${SIZES:-1024 2048 4096 8192 16384}
repeat=${REPEAT:-3}
work=$(mktemp -d /tmp/rg_bench_threads_XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
all=$(nproc)

now() { date +%s.%N; }
# job RELIEF THREADS LINES...: best wall seconds of the job and the peak RSS (KB) of that run.
job() {
  relief=$1 threads=$2; shift 2
  best=""; rss=0; i=0
  while [ $i -lt "$repeat" ]; do
    cp "$relief" RELAR0.TMR
    rm -f RELAR0.BAK OUT.STL
    printf '%s\r\n' "$@" > MorvexDa.TXT
    t0=$(now)
    RG_THREADS=$threads /usr/bin/time -f '%M' -o rss.txt "$bin"
    t1=$(now)
    grep -q 'FEHLER=0' MorvexDa.TXT || { echo "job failed: $*" >&2; exit 1; }
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then
      best=$s; rss=$(tail -n 1 rss.txt)
    fi
    i=$((i + 1))
  done
  echo "$best $rss"
}

cases() {  # name, then the job lines
  echo "smooth5 EDITOP=1"
  echo "smooth7 EDITOP=2"
  echo "refine+smooth7 EDITOP=3"
  echo "spikes EDITOP=4"
  echo "median EDITOP=5"
  echo "close_r5 EDITOP=6 LUECKENTOL=0.5"
  echo "close_r50 EDITOP=6 LUECKENTOL=5"
  echo "stl_0.1 ZIEL=OUT.STL EXPORTTOLERANZ=0.1"
}

"$build/bench_ops" gen "$n" "R$n.QRL"
mb=$(awk -v n="$n" 'BEGIN { printf "%.0f", (128 + 2 * n * n) / 1048576 }')
echo "relief $n x $n: $mb MB; $all processors"
printf '%-8s %-15s %6s %10s %10s %8s %9s\n' kind case size one_s all_s speedup peak_MB
cases | while read -r name lines; do
  # shellcheck disable=SC2086
  set -- $(job "R$n.QRL" 1 $lines)
  one=$1
  # shellcheck disable=SC2086
  set -- $(job "R$n.QRL" "$all" $lines)
  awk -v c="$name" -v n="$n" -v o="$one" -v a="$1" -v r="$2" 'BEGIN {
    printf "%-8s %-15s %6d %10.3f %10.3f %8.2f %9.1f\n", "threads", c, n, o, a, o / a, r / 1024 }'
  echo "$name $1" >> all.times
done

# Ours as a whole job against OpenCV's kernels on the same array.
"$py" "$here/bench_ops_cv.py" "R$n.QRL" 5 50 > cv.txt || true
awk -v n="$n" '
  FNR == NR { t[$1] = $2; next }
  { cv[$1] = $3 }
  END {
    split("smooth7:cv_filter2D_7x7 close_r5:cv_close_r5 close_r50:cv_close_r50", pairs, " ")
    for (k in pairs) {
      split(pairs[k], p, ":")
      if (cv[p[2]] > 0)
        printf "%-8s %-15s %6d %10.3f %10.3f %8.2f (ours / OpenCV)\n", "opencv", p[1], n, t[p[1]], cv[p[2]], t[p[1]] / cv[p[2]]
    }
  }' all.times cv.txt

# Size scaling with every thread. The closing needs room for its margin: its largest relief is
# 16384 - 2r cells wide.
for name in smooth7 close_r5 close_r50; do
  lines=$(cases | awk -v c="$name" '$1 == c { $1 = ""; print }')
  : > scale.txt
  for m in $sizes; do
    case $name in
      close_r5) [ "$m" -gt 16374 ] && m=16374 ;;
      close_r50) [ "$m" -gt 16284 ] && m=16284 ;;
    esac
    "$build/bench_ops" gen "$m" "S$m.QRL"
    # shellcheck disable=SC2086
    set -- $(job "S$m.QRL" "$all" $lines)
    echo "$m $1" >> scale.txt
    rm -f "S$m.QRL"
  done
  awk -v c="$name" '
    { n[NR] = $1; t[NR] = $2; x = log($1 * $1); y = log($2); sx += x; sy += y; sxx += x * x; sxy += x * y }
    END {
      k = NR; slope = (k * sxy - sx * sy) / (k * sxx - sx * sx)
      line = ""; steps = ""
      for (i = 1; i <= k; i++) line = line sprintf(" %d:%.3f", n[i], t[i])
      for (i = 2; i <= k; i++) steps = steps sprintf(" %.2f", t[i] / t[i - 1] / ((n[i] / n[i - 1]) ^ 2))
      printf "%-8s %-15s%s  exponent %.2f  step ratios%s\n", "scaling", c, line, slope, steps
    }' scale.txt
done
