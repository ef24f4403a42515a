#!/bin/sh
# Mesh import benchmark: a binary STL of 1 000 000 triangles (terrain over 100 x 100 mm) and its
# ASCII twin, each imported at step 0.05 (2001 x 2001 cells) as a whole job; the I/O floor of the
# same run; admesh reading the ASCII twin; the face scan alone (1.16 M triangles into 4096^2);
# and a binary STL of 1.16 M triangles over 204.72 mm imported at step 0.05 (4095 x 4095 cells)
# with one thread and with every allowed processor, alternating, best of three each, and the
# face scan alone the same way.
# Prints one line per case: case, input bytes, wall seconds, peak RSS, the figure that matters.
# Usage: bench/bench_import_mesh.sh BUILD_DIR
set -eu
BUILD=$(cd "${1:?usage: bench_import_mesh.sh BUILD_DIR}" && pwd)
GEN="$BUILD/gen_mesh"
BIN="$BUILD/reliefgate"
TRIS=${MESH_TRIANGLES:-1000000}
WORK=$(mktemp -d /tmp/rg_bench_mesh.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

now() { date +%s.%N; }
secs() { echo "$1 $2" | awk '{printf "%.3f", $2 - $1}'; }

"$GEN" binary terrain_bin.stl "$TRIS"
"$GEN" ascii terrain_asc.stl "$TRIS"
BIN_BYTES=$(stat -c %s terrain_bin.stl)
ASC_BYTES=$(stat -c %s terrain_asc.stl)

# One import job in a fresh directory; prints wall seconds and peak RSS (kB).
run_job() {  # source-file [threads]
  threads=${2:-}
  rm -rf job && mkdir job && cp "$1" job/IN.STL
  printf 'QUELLE=IN.STL\r\nRASTAUFLX=0.05\r\nRASTAUFLY=0.05\r\n' > job/MorvexDa.TXT
  sync
  cat job/IN.STL > /dev/null
  t0=$(now)
  if [ -x /usr/bin/time ]; then
    ( cd job && RG_THREADS=$threads /usr/bin/time -f '%M' -o ../rss.txt "$BIN" )
  else
    ( cd job && RG_THREADS=$threads "$BIN" ); echo 0 > rss.txt
  fi
  t1=$(now)
  grep -q 'FEHLER=0' job/MorvexDa.TXT || { echo "job on $1 failed:"; cat job/MorvexDa.TXT; exit 1; }
  echo "$(secs "$t0" "$t1") $(cat rss.txt)"
}

# The I/O floor: read the source, write and read back a file of the size of VekAR2.TMP, and
# write three relief-sized files (the empty relief, its merged rewrite, the undo copy).
floor() {  # source-file vekar-bytes relief-bytes
  "$GEN" sized vek.src "$2"
  "$GEN" sized rel.src "$3"
  cat vek.src rel.src > /dev/null
  t0=$(now)
  cat "$1" > /dev/null
  cp vek.src vek.copy && cat vek.copy > /dev/null
  cp rel.src rel1 && cp rel.src rel2 && cp rel.src rel3
  t1=$(now)
  rm -f vek.copy rel1 rel2 rel3
  secs "$t0" "$t1"
}

set -- $(run_job terrain_bin.stl); BIN_WALL=$1; BIN_RSS=$2
VEK_BYTES=$(stat -c %s job/VekAR2.TMP)
REL_BYTES=$(stat -c %s job/RELAR0.TMR)
set -- $(run_job terrain_asc.stl); ASC_WALL=$1; ASC_RSS=$2
BIN_FLOOR=$(floor terrain_bin.stl "$VEK_BYTES" "$REL_BYTES")
ASC_FLOOR=$(floor terrain_asc.stl "$VEK_BYTES" "$REL_BYTES")

ADM_WALL=-
if command -v admesh >/dev/null 2>&1; then
  t0=$(now); admesh -c terrain_asc.stl > /dev/null 2>&1 || true; t1=$(now)
  ADM_WALL=$(secs "$t0" "$t1")
fi

SCAN=$("$GEN" scan 1161288 4096)

# 4095^2 at step 0.05: one thread against every allowed processor (RG_THREADS unset).
"$GEN" binary terrain_4095.stl 1161288 204.72
BIG_BYTES=$(stat -c %s terrain_4095.stl)
ONE_WALL=999; ALL_WALL=999; ONE_SCAN=999; ALL_SCAN=999
best() { echo "$1 $2" | awk '{print ($2 < $1) ? $2 : $1}'; }
scan_secs() { RG_THREADS=${1:-} "$GEN" scan 1161288 4096 | sed 's/.*: \([0-9.]*\) s,.*/\1/'; }
for i in 1 2 3; do
  set -- $(run_job terrain_4095.stl 1); ONE_WALL=$(best "$ONE_WALL" "$1"); ONE_RSS=$2
  set -- $(run_job terrain_4095.stl); ALL_WALL=$(best "$ALL_WALL" "$1"); ALL_RSS=$2
  ONE_SCAN=$(best "$ONE_SCAN" "$(scan_secs 1)")
  ALL_SCAN=$(best "$ALL_SCAN" "$(scan_secs)")
done
CORES=$(nproc)

awk -v tris="$TRIS" -v bb="$BIN_BYTES" -v ab="$ASC_BYTES" -v bw="$BIN_WALL" -v aw="$ASC_WALL" \
    -v br="$BIN_RSS" -v ar="$ASC_RSS" -v bf="$BIN_FLOOR" -v af="$ASC_FLOOR" -v adm="$ADM_WALL" '
BEGIN {
  printf "%-22s %12s %9s %10s  %s\n", "case", "bytes", "wall s", "peak kB", "figure"
  printf "%-22s %12d %9.3f %10d  %.0f triangles/s, %.2fx the I/O floor (%.3f s)\n", \
    "stl-binary-1M", bb, bw, br, tris / bw, bw / bf, bf
  printf "%-22s %12d %9.3f %10d  %.0f triangles/s, %.0f MB/s whole job, %.2fx the I/O floor (%.3f s)\n", \
    "stl-ascii-1M", ab, aw, ar, tris / aw, ab / aw / 1e6, aw / af, af
  if (adm != "-")
    printf "%-22s %12d %9.3f %10s  %.0f MB/s (admesh -c); import is %.2fx its speed\n", \
      "admesh-ascii-1M", ab, adm, "-", ab / adm / 1e6, adm / aw
}'
echo "$SCAN"
awk -v bb="$BIG_BYTES" -v ow="$ONE_WALL" -v aw="$ALL_WALL" -v orss="$ONE_RSS" -v arss="$ALL_RSS" \
    -v os="$ONE_SCAN" -v as="$ALL_SCAN" -v cores="$CORES" '
BEGIN {
  printf "%-22s %12d %9.3f %10d  1 thread\n", "stl-binary-4095^2", bb, ow, orss
  printf "%-22s %12d %9.3f %10d  %d processors: %.2fx faster than 1 thread\n", \
    "stl-binary-4095^2", bb, aw, arss, cores, ow / aw
  printf "%-22s %12s %9.3f %10s  face scan alone, 1 thread\n", "scan-1.16M-4096^2", "-", os, "-"
  printf "%-22s %12s %9.3f %10s  face scan alone, %d processors: %.2fx faster\n", \
    "scan-1.16M-4096^2", "-", as, "-", cores, os / as
}'
