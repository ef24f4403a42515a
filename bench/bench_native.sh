#!/bin/sh
# Native relief files on a 4096 x 4096 relief (smooth terrain with engraved detail): whole jobs
# .QRL -> .QRL (two plain copies: the I/O floor), .QRL -> .QRP and .QRP -> .QRL, and the single
# stages (import only, export only) against the plain copy of the same stage. Each case runs
# REPEAT times (default 5); the best time counts. Ratios are against the copy of the same run.
# Usage: bench_native.sh BUILD_DIR   (env: SIZE=4096 KIND=terrain|rough|flat REPEAT=5)
set -eu
build=$(cd "$1" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-native-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
n=${SIZE:-4096}
kind=${KIND:-terrain}
repeat=${REPEAT:-5}
"$build/gen_relief" SRC.QRL "$n" "$n" "$kind"

now() { date +%s.%N; }
# best_of LABEL JOBTEXT: best wall seconds over the repeats, and the peak RSS (KB) of that run.
best_of() {
  best=""; rss=0
  i=0
  while [ $i -lt "$repeat" ]; do
    printf '%b' "$2" > MorvexDa.TXT
    t0=$(now)
    /usr/bin/time -f '%M' -o rss.txt "$bin"
    t1=$(now)
    grep -q 'FEHLER=0' MorvexDa.TXT || { echo "$1: job failed: $(tr -d '\r' < MorvexDa.TXT)" >&2; exit 1; }
    s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v s="$s" -v b="$best" 'BEGIN { exit !(s < b) }'; then
      best=$s; rss=$(cat rss.txt)
    fi
    i=$((i + 1))
  done
  echo "$best $rss"
}
report() {  # LABEL CELLS SECONDS RSS_KB FLOOR_SECONDS
  awk -v l="$1" -v c="$2" -v s="$3" -v r="$4" -v f="$5" 'BEGIN {
    printf "%-22s %9d cells %7.3f s %9.1f Mcells/s  peak %6.1f MB  ratio %5.2f\n",
           l, c, s, c / 1e6 / s, r / 1024, s / f }'
}
cells=$((n * n))

set -- $(best_of "QRL->QRL" "QUELLE=SRC.QRL\r\nZIEL=OUT.QRL\r\n"); copy=$1; report ".QRL -> .QRL (copy)" $cells "$1" "$2" "$copy"
cmp -s SRC.QRL OUT.QRL || { echo "copy differs" >&2; exit 1; }
set -- $(best_of "QRL->QRP" "QUELLE=SRC.QRL\r\nZIEL=OUT.QRP\r\n"); report ".QRL -> .QRP" $cells "$1" "$2" "$copy"
mv OUT.QRP SRC.QRP
set -- $(best_of "QRP->QRL" "QUELLE=SRC.QRP\r\nZIEL=BACK.QRL\r\n"); report ".QRP -> .QRL" $cells "$1" "$2" "$copy"
cmp -s SRC.QRL BACK.QRL || { echo "round trip differs" >&2; exit 1; }

# Single stages on the relief work file left by the last job.
set -- $(best_of "export QRL" "ZIEL=OUT.QRL\r\n"); ecopy=$1; report "export .QRL (copy)" $cells "$1" "$2" "$ecopy"
set -- $(best_of "export QRP" "ZIEL=OUT.QRP\r\n"); report "export .QRP" $cells "$1" "$2" "$ecopy"
set -- $(best_of "import QRL" "QUELLE=SRC.QRL\r\n"); icopy=$1; report "import .QRL (copy)" $cells "$1" "$2" "$icopy"
set -- $(best_of "import QRP" "QUELLE=SRC.QRP\r\n"); report "import .QRP" $cells "$1" "$2" "$icopy"

awk -v p="$(wc -c < SRC.QRP)" -v r="$(wc -c < SRC.QRL)" 'BEGIN {
  printf "project file %d bytes = %.3f of the relief (%d bytes)\n", p, p / r, r }'
