#!/bin/sh
# NC program import: a generated zig-zag pocketing program of 1 000 000 lines (G1 cuts with a
# waving depth, G2/G3 turns) imported at step 0.05. Prints one line per case: case, input
# bytes, wall seconds, peak RSS, and the figure that matters; then the ratio of the whole
# import to the I/O floor (plain line reader over the text plus writing and reading back plain
# files of the two vector work files' sizes), measured in the same run. Best of three each.
# Usage: bench_import_iso.sh BUILD_DIR [LINES]
set -eu
build=$(cd "$1" && pwd)
lines=${2:-1000000}
work=$(mktemp -d /tmp/rg_bench_iso_XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/gen_iso" generate P.ISO "$lines" >/dev/null
bytes=$(wc -c < P.ISO)
printf 'QUELLE=P.ISO\r\nRASTAUFLX=0.05\r\nRASTAUFLY=0.05\r\n' > JOB.TXT

best() { sort -n | head -n 1; }

# Whole import through the converter.
: > import.times
for i in 1 2 3; do
  cp JOB.TXT MorvexDa.TXT
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%e %M' -o t.out "$build/reliefgate"
    cat t.out >> import.times
  else
    s=$(date +%s.%N); "$build/reliefgate"; e=$(date +%s.%N)
    echo "$(echo "$e - $s" | bc) 0" >> import.times
  fi
done
grep -q 'FEHLER=0' MorvexDa.TXT || { echo "import failed: $(grep -a FEHLER MorvexDa.TXT)"; exit 1; }
import_s=$(cut -d' ' -f1 import.times | best)
import_kb=$(cut -d' ' -f2 import.times | sort -n | tail -n 1)

# The reading stage alone.
: > read.times
for i in 1 2 3; do "$build/gen_iso" read P.ISO | cut -d' ' -f1 >> read.times; done
read_s=$(best < read.times)

# The I/O floor, with the work files of the import for their sizes.
: > floor.times
for i in 1 2 3; do "$build/gen_iso" floor P.ISO VekAR2.TMP VekAR1.TMP | cut -d' ' -f1 >> floor.times; done
floor_s=$(best < floor.times)

awk -v n="$lines" -v b="$bytes" -v w="$import_s" -v m="$import_kb" -v r="$read_s" -v f="$floor_s" \
  -v v2="$(wc -c < VekAR2.TMP)" -v v1="$(wc -c < VekAR1.TMP)" 'BEGIN {
  printf "iso-import   %10d bytes  %7.3f s  %7d KB  %10.0f lines/s\n", b, w, m, n / w
  printf "iso-reader   %10d bytes  %7.3f s  %10s  %10.0f lines/s\n", b, r, "-", n / r
  printf "iso-floor    %10d bytes  %7.3f s  %10s  (VekAR2 %d, VekAR1 %d bytes)\n", b, f, "-", v2, v1
  printf "iso-ratio    import / floor = %.2f   reader / floor = %.2f\n", w / f, r / f
}'
