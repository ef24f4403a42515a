#!/bin/sh
# What the syncs of a job cost: whole jobs .QRL -> RELAR0.TMR -> .QRL at 1024^2, 4096^2 and
# 8192^2 cells, each run with syncing (the default) and with RG_NO_SYNC=1, in turn, REPEAT times
# (default 5). Prints the median wall seconds of each and the ratio synced / unsynced.
# Usage: bench_sync.sh BUILD_DIR   (env: SIZES="1024 4096 8192" REPEAT=5 KIND=terrain)
set -eu
build=$(cd "$1" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-sync-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
repeat=${REPEAT:-5}
now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for n in ${SIZES:-1024 4096 8192}; do
  "$build/gen_relief" SRC.QRL "$n" "$n" "${KIND:-terrain}"
  : > synced.txt
  : > unsynced.txt
  i=0
  while [ $i -lt "$repeat" ]; do
    for mode in synced unsynced; do
      rm -f RELAR0.TMR OUT.QRL
      printf 'QUELLE=SRC.QRL\r\nZIEL=OUT.QRL\r\n' > MorvexDa.TXT
      t0=$(now)
      if [ $mode = synced ]; then "$bin"; else RG_NO_SYNC=1 "$bin"; fi
      t1=$(now)
      grep -q 'FEHLER=0' MorvexDa.TXT || { echo "job failed at $n" >&2; exit 1; }
      awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >> $mode.txt
    done
    i=$((i + 1))
  done
  s=$(median < synced.txt)
  u=$(median < unsynced.txt)
  awk -v n="$n" -v s="$s" -v u="$u" 'BEGIN {
    printf "sync %5dx%-5d %10d bytes  synced %7.3f s  unsynced %7.3f s  ratio %5.2f\n",
           n, n, 128 + 2 * n * n, s, u, s / u }'
  rm -f SRC.QRL RELAR0.TMR OUT.QRL
done
