#!/bin/sh
# Bezier patch export (VDA-FS, binary patch list) as whole jobs on a 4096 x 4096 terrain relief
# with engraved detail and a 1000 x 1000 rough one, at export tolerances 0.1 and 0.01. Each case
# runs REPEAT times (default 1: the terrain cases take seconds); the best time counts. Per case:
# wall seconds, seconds beyond the half-second pause that ends every export, peak RSS, patches,
# output bytes, relief cells per second (beyond the pause), and two ratios measured in the same
# run: against writing a file of the same size from a fresh process (head -c from /dev/zero), and
# against a job that only copies the relief (QRL target: process start, relief read and write).
# A second line per case times the kernel in-process (bench_patches: no file layer, no pause).
# Usage: bench_export_patches.sh BUILD_DIR   (env: SIZE=4096 ROUGH=1000 REPEAT=1)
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
