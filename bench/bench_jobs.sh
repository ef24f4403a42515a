#!/bin/sh
# The filters and the small gap closing against their floors, every ratio measured in this run
# (best of REPEAT runs each, the cases interleaved so that drifting load hits all alike):
#   kernel  CASE  ours s  OpenCV s  ratio       in process, warm, one thread on core CPU
#   job     CASE  1-thread s  job / copy job  5-thread s  compute 1 / compute 5
#           (compute: the job minus the copy job that moves as many bytes: the relief imported
#           from a .QRL and exported to one; spikes_rough: on the rough relief, of the same size)
#   export  copy job s  cp s  ratio             export-only job (.QRL target) at BIG x BIG
# Usage: bench_jobs.sh BUILD_DIR   (env: SIZE=4096 BIG=8192 REPEAT=5 CPU=2 CPUS=2-6;
#        BUILD_DIR with -DRG_BENCH=ON; OpenCV: the distribution's python3-opencv)
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
n=${SIZE:-4096}
big=${BIG:-8192}
repeat=${REPEAT:-5}
cpu=${CPU:-2}
cpus=${CPUS:-2-6}
work=$(mktemp -d /tmp/rg_bench_jobs_XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3

now() { date +%s.%N; }
# once THREADS CORES RELIEF JOBLINES...: wall seconds of one job on a fresh copy of RELIEF.
once() {
  threads=$1 cores=$2 relief=$3; shift 3
  rm -f RELAR0.BAK OUT.QRL
  cp "$relief" RELAR0.TMR
  printf '%s\r\n' "$@" > MorvexDa.TXT
  t0=$(now)
  RG_THREADS=$threads taskset -c "$cores" "$build/reliefgate"
  t1=$(now)
  grep -q 'FEHLER=0' MorvexDa.TXT || { echo "job failed: $*" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
min() { awk 'NR == 1 || $1 < m { m = $1 } END { print m }'; }

"$build/bench_ops" gen "$n" R.QRL
cp R.QRL IN.QRL
# A rough relief too: noise of +-1000 over a slope, where most cells are spikes.
"$build/gen_relief" ROUGH.QRL "$n" "$n" rough 7
echo "relief $n x $n; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "-- kernels, one thread on core $cpu (rough: the spike test and the median on the rough relief)"
RG_THREADS=1 taskset -c "$cpu" "$build/bench_ops" kernels R.QRL > ours.txt
RG_CV_THREADS=1 taskset -c "$cpu" "$py" "$here/bench_ops_cv.py" R.QRL 5 50 > cv.txt || true
RG_THREADS=1 taskset -c "$cpu" "$build/bench_ops" kernels ROUGH.QRL | grep -E '^kernel_(spikes|median) ' |
  sed 's/^kernel_/rough_kernel_/' >> ours.txt
RG_CV_THREADS=1 taskset -c "$cpu" "$py" "$here/bench_ops_cv.py" ROUGH.QRL | grep medianBlur |
  sed 's/^cv_/rough_cv_/' >> cv.txt || true
awk '
  FNR == NR { t[$1] = $3; next }
  { cv[$1] = $3 }
  END {
    split("kernel_smooth5:cv_filter2D_5x5 kernel_smooth7:cv_filter2D_7x7 kernel_median:cv_medianBlur_3 kernel_spikes:cv_medianBlur_3 kernel_close_r5:cv_close_r5 kernel_close_r50:cv_close_r50 rough_kernel_median:rough_cv_medianBlur_3 rough_kernel_spikes:rough_cv_medianBlur_3", pairs, " ")
    for (k = 1; k <= 8; k++) {
      split(pairs[k], p, ":")
      if (cv[p[2]] > 0) printf "kernel  %-18s %8.4f  %-16s %8.4f  %5.2f\n", p[1], t[p[1]], p[2], cv[p[2]], t[p[1]] / cv[p[2]]
    }
  }' ours.txt cv.txt

echo "-- whole jobs: one thread on core $cpu, five on cores $cpus"
cases="copy:QUELLE=IN.QRL:ZIEL=OUT.QRL smooth5:EDITOP=1:ZIEL=OUT.QRL smooth7:EDITOP=2:ZIEL=OUT.QRL spikes:EDITOP=4:ZIEL=OUT.QRL median:EDITOP=5:ZIEL=OUT.QRL close_r5:EDITOP=6:LUECKENTOL=0.5:ZIEL=OUT.QRL spikes_rough:EDITOP=4:ZIEL=OUT.QRL"
: > times.txt
i=0
while [ $i -lt "$repeat" ]; do
  for c in $cases; do
    name=${c%%:*}
    lines=$(echo "${c#*:}" | tr ':' ' ')
    relief=R.QRL
    case $name in *_rough) relief=ROUGH.QRL ;; esac
    # shellcheck disable=SC2086
    echo "$name 1 $(once 1 "$cpu" $relief $lines)" >> times.txt
    # shellcheck disable=SC2086
    echo "$name 5 $(once 5 "$cpus" $relief $lines)" >> times.txt
  done
  i=$((i + 1))
done
awk '
  { if (!(($1, $2) in t) || $3 < t[$1, $2]) t[$1, $2] = $3; names[$1] = 1 }
  END {
    c1 = t["copy", 1]; c5 = t["copy", 5]
    printf "job     %-10s %8.4f  %8s  %8.4f\n", "copy", c1, "", c5
    split("smooth5 smooth7 spikes median close_r5 spikes_rough", f, " ")
    for (k = 1; k <= 6; k++) {
      o1 = t[f[k], 1]; o5 = t[f[k], 5]
      printf "job     %-10s %8.4f  %5.2f x copy  %8.4f  compute %.4f / %.4f = %.2f\n", f[k], o1, o1 / c1, o5, o1 - c1, o5 - c5, (o5 - c5 > 0 ? (o1 - c1) / (o5 - c5) : 0)
    }
  }' times.txt

echo "-- export-only copy job at $big x $big against cp, one thread on core $cpu"
"$build/bench_ops" gen "$big" R.QRL
: > export.txt
i=0
while [ $i -lt "$repeat" ]; do
  echo "job $(once 1 "$cpu" R.QRL ZIEL=OUT.QRL)" >> export.txt
  rm -f OUT.QRL
  t0=$(now); taskset -c "$cpu" cp R.QRL OUT.QRL; t1=$(now)
  echo "cp $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" >> export.txt
  i=$((i + 1))
done
awk '{ if (!($1 in t) || $2 < t[$1]) t[$1] = $2 }
  END { printf "export  job %8.4f  cp %8.4f  %5.2f\n", t["job"], t["cp"], t["job"] / t["cp"] }' export.txt
