#!/bin/sh
# Bezier patch export (VDA-FS, binary patch list) as whole jobs on a 4096 x 4096 terrain relief
# with engraved detail and a 1000 x 1000 rough one, at export tolerances 0.1 and 0.01. Each case
# runs REPEAT times (default 1: the terrain cases take seconds); the best time counts. Per case:
# wall seconds, seconds beyond the half-second pause that ends every export, peak RSS, patches,
# output bytes, relief cells per second (beyond the pause), and two ratios measured in the same
# run: against writing a file of the same size from a fresh process (head -c from /dev/zero), and
# against a job that only copies the relief (QRL target: process start, relief read and write).
# A second line per case times the kernel in-process (bench_patches: no file layer, no pause).
# A last section times the terrain relief at 0.1 with one thread (RG_THREADS=1) and with all the
# process may use, in the same run, and prints the ratios: whole job, beyond the pause, and the
# kernel in-process. With BIG=N it does the same for an N x N terrain relief (BIG=16384 needs
# about 6.5 GB of scratch space for the VDA-FS file).
# THREADS_ONLY=1 runs only that section.
# Usage: bench_export_patches.sh BUILD_DIR   (env: SIZE=4096 ROUGH=1000 REPEAT=1 BIG= THREADS_ONLY=)
set -eu
build=$(cd "$1" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-patches-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
n=${SIZE:-4096}
m=${ROUGH:-1000}
repeat=${REPEAT:-1}
"$build/gen_relief" TERRAIN.QRL "$n" "$n" terrain
"$build/gen_relief" ROUGH.QRL "$m" "$m" rough

now() { date +%s.%N; }
# best_of CMD...: best wall seconds over the repeats and the peak RSS (KB) of that run.
best_of() {
  best=""; rss=0; i=0
  while [ $i -lt "$repeat" ]; do
    t0=$(now)
    /usr/bin/time -f '%M' -o rss.txt "$@"
    t1=$(now)
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then
      best=$s; rss=$(tail -n 1 rss.txt)
    fi
    i=$((i + 1))
  done
  echo "$best $rss"
}
run_job() {  # writes the job and runs the converter; fails loudly on a non-zero result
  printf '%b' "$1" > MorvexDa.TXT
  "$bin"
  grep -q 'FEHLER=0' MorvexDa.TXT || { echo "job failed: $(tr -d '\r' < MorvexDa.TXT)" >&2; exit 1; }
}

[ -n "${THREADS_ONLY:-}" ] || {
printf '%-24s %10s %8s %8s %8s %9s %11s %9s %7s %7s\n' case cells wall_s beyond_s peak_MB patches bytes Mcells/s x_write x_copy
for relief in TERRAIN ROUGH; do
  [ "$relief" = TERRAIN ] && side=$n || side=$m
  cells=$((side * side))
  run_job "QUELLE=$relief.QRL\r\n"
  printf 'ZIEL=COPY.QRL\r\n' > COPY.TXT
  set -- $(best_of sh -c "cp COPY.TXT MorvexDa.TXT && '$bin' && grep -q FEHLER=0 MorvexDa.TXT")
  copy=$1
  for tol in 0.1 0.01; do
    for fmt in VDA VBI; do
      printf 'ZIEL=OUT.%s\r\nEXPORTTOLERANZ=%s\r\n' "$fmt" "$tol" > JOB.TXT
      set -- $(best_of sh -c "cp JOB.TXT MorvexDa.TXT && '$bin' && grep -q FEHLER=0 MorvexDa.TXT")
      wall=$1; rss=$2
      bytes=$(wc -c < OUT.$fmt)
      if [ "$fmt" = VBI ]; then
        patches=$(od -An -tf4 -N4 OUT.VBI | awk '{ printf "%d", $1 - 1 }')
      else
        patches=$(grep -c 'SURF' OUT.VDA || true)
      fi
      set -- $(best_of sh -c "head -c $bytes /dev/zero > FLOOR.BIN")
      floor=$1
      awk -v l="$relief $side² $fmt tol $tol" -v c="$cells" -v w="$wall" -v r="$rss" -v p="$patches" \
          -v b="$bytes" -v fl="$floor" -v cp="$copy" 'BEGIN {
        beyond = w - 0.5; if (beyond < 0.001) beyond = 0.001
        printf "%-24s %10d %8.3f %8.3f %8.1f %9d %11d %9.2f %7.1f %7.1f\n",
               l, c, w, beyond, r / 1024, p, b, c / 1e6 / beyond, beyond / fl, w / cp }'
      lower=$(echo "$fmt" | tr A-Z a-z)
      printf '  in-process: %s\n' "$("$build/bench_patches" RELAR0.TMR "$tol" "$lower")"
    done
  done
done
rm -f FLOOR.BIN OUT.VDA OUT.VBI COPY.QRL
}

# threads_case RELIEF.QRL SIDE: one thread against all, whole job and kernel, for VDA and VBI.
threads_case() {
  run_job "QUELLE=$1\r\n"
  for fmt in VDA VBI; do
    printf 'ZIEL=OUT.%s\r\nEXPORTTOLERANZ=0.1\r\n' "$fmt" > JOB.TXT
    set -- $(best_of sh -c "cp JOB.TXT MorvexDa.TXT && RG_THREADS=1 '$bin' && grep -q FEHLER=0 MorvexDa.TXT")
    one=$1; rss1=$2
    set -- $(best_of sh -c "cp JOB.TXT MorvexDa.TXT && '$bin' && grep -q FEHLER=0 MorvexDa.TXT")
    all=$1; rssn=$2
    lower=$(echo "$fmt" | tr A-Z a-z)
    k1=$(RG_THREADS=1 "$build/bench_patches" RELAR0.TMR 0.1 "$lower" | awk '{ print $8 }')
    kn=$("$build/bench_patches" RELAR0.TMR 0.1 "$lower" | awk '{ print $8 }')
    awk -v l="$side² $fmt 0.1" -v a="$one" -v b="$all" -v r1="$rss1" -v rn="$rssn" -v k1="$k1" -v kn="$kn" \
        -v n="$threads" 'BEGIN {
      printf "%-20s 1 thread %7.3f s (%6.1f MB)  %2d threads %7.3f s (%6.1f MB)  job x%5.2f  beyond pause x%5.2f  kernel %6.3f / %6.3f s x%5.2f\n",
             l, a, r1 / 1024, n, b, rn / 1024, a / b, (a - 0.5) / (b - 0.5), k1, kn, k1 / kn }'
  done
  rm -f OUT.VDA OUT.VBI
}
threads=$(nproc)
echo "threads (all = $threads allowed processors; one run, best of REPEAT):"
side=$n
threads_case TERRAIN.QRL
if [ -n "${BIG:-}" ]; then
  rm -f TERRAIN.QRL ROUGH.QRL RELAR0.TMR
  "$build/gen_relief" BIG.QRL "$BIG" "$BIG" terrain
  side=$BIG
  threads_case BIG.QRL
fi
