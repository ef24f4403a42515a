#!/bin/sh
# PCX and BMP in both directions on an 8191 x 8191 image, each against a plain copy of the same
# number of bytes measured in the same run. Usage: bench_images.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
bin="$build/reliefgate"
work=$(mktemp -d /tmp/rg-bench-images-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
n=${IMAGE_SIZE:-8191}
"$build/gen_images" SRC.BMP SRC.PCX "$n"

now() { date +%s.%N; }
# run_job LABEL JOBTEXT: runs the converter, prints seconds and peak RSS.
run_job() {
  printf '%b' "$2" > MorvexDa.TXT
  t0=$(now)
  /usr/bin/time -f '%M' -o rss.txt "$bin"
  t1=$(now)
  grep -q 'FEHLER=0' MorvexDa.TXT || { echo "$1: job failed: $(cat MorvexDa.TXT)"; exit 1; }
  echo "$t0 $t1 $(cat rss.txt)"
}
copy_time() {  # seconds to copy a file of the given size (page cache warm, as for the job)
  head -c "$1" /dev/zero > copy.src
  cat copy.src > /dev/null
  t0=$(now); cp copy.src copy.dst; sync copy.dst 2>/dev/null || true; t1=$(now)
  rm -f copy.src copy.dst
  awk -v a="$t0" -v b="$t1" "BEGIN { print b - a }"
}
report() {  # LABEL BYTES SECONDS RSS_KB FLOOR
  awk -v l="$1" -v b="$2" -v s="$3" -v r="$4" -v f="$5" 'BEGIN {
    printf "%-12s %10.1f MB %7.3f s %8.1f MB/s  peak %6.1f MB  copy %6.3f s  ratio %5.2f\n",
           l, b / 1e6, s, b / 1e6 / s, r / 1024, f, s / f }'
}
relief_bytes=$((128 + 2 * n * n))
floor=$(copy_time "$relief_bytes")
for src in SRC.BMP SRC.PCX; do
  rm -f RELAR0.TMR RELAR0.BAK
  set -- $(run_job "import $src" "QUELLE=$src\r\n")
  report "import ${src#SRC}" "$relief_bytes" "$(awk -v a="$1" -v b="$2" "BEGIN { print b - a }")" "$3" "$floor"
done
for dst in OUT.BMP OUT.PCX; do
  set -- $(run_job "export $dst" "ZIEL=$dst\r\n")
  report "export ${dst#OUT}" "$relief_bytes" "$(awk -v a="$1" -v b="$2" "BEGIN { print b - a }")" "$3" "$floor"
done
ls -l SRC.BMP SRC.PCX OUT.BMP OUT.PCX RELAR0.TMR | awk '{print "   ", $5, $9}'
