#!/bin/sh
# Byte-identity harness for the mesh import (STL, DXF) and the face scan.
# Runs the converter on generated meshes (terrain, binary and ASCII, and awkward random
# triangles), the shared corpus and any mesh fixtures at several grid steps, and the face scan
# alone into large grids, printing per case the result line and the hashes of RELAR0.TMR,
# ROSICH.TMR and VekAR2.TMP (the scan alone: a hash of the cells). Every case runs with
# RG_THREADS=1, 2, 3 and 8; the figures kept are those of one thread, and any thread count whose
# files differ from them is listed and fails the run (in either mode).
#   check_mesh_identical.sh BUILD_DIR record HASHES   keep this build's figures in HASHES
#   check_mesh_identical.sh BUILD_DIR check HASHES    compare against HASHES (exit 1 on any
#                                                     difference, listing the cases)
# BUILD_DIR must hold reliefgate and gen_mesh (configure with -DRG_BENCH=ON).
set -eu
build=$(cd "$1" && pwd)
mode=$2
hashes=$3
top=$(cd "$(dirname "$0")/.." && pwd)
corpus=${RG_CORPUS:-$top/../shared/corpus}
work=$(mktemp -d /tmp/rg_meshid_XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/gen"
(
  cd "$work/gen"
  "$build/gen_mesh" binary TERRAIN_BIN.STL 200000
  "$build/gen_mesh" binary TERRAIN_ODD.STL 9999
  "$build/gen_mesh" ascii TERRAIN_ASC.STL 20000
  for seed in 1 2 3 4; do "$build/gen_mesh" random RANDOM$seed.STL 30000 $seed; done
)
list="$work/sources"
{
  ls "$work"/gen/*
  for d in stl dxf; do
    [ -d "$corpus/$d" ] && find "$corpus/$d" -type f | sort
  done
  [ -d "$top/tests/fixtures/mesh" ] && find "$top/tests/fixtures/mesh" -type f | sort
} | grep -Ei '\.(stl|dxf)$' > "$list" || true

run_case() {
  src=$1 step=$2
  ext=$(printf '%s' "${src##*.}" | tr a-z A-Z)
  name=${src#"$top"/}; name=${name#"$work"/}; name=${name#"$corpus"/}
  first=""
  for threads in 1 2 3 8; do
    dir=$(mktemp -d "$work/case_XXXXXX")
    cp "$src" "$dir/SRC.$ext"
    cd "$dir"
    printf 'QUELLE=SRC.%s\r\nRASTAUFLX=%s\r\nRASTAUFLY=%s\r\n' "$ext" "$step" "$step" > MorvexDa.TXT
    RG_THREADS=$threads timeout 300 "$build/reliefgate" > /dev/null 2>&1 || true
    code=$(tr -d '\r' < MorvexDa.TXT | grep -a '^FEHLER=' || echo none)
    sums=""
    for f in RELAR0.TMR ROSICH.TMR VekAR2.TMP; do
      if [ -f "$f" ]; then s=$(md5sum < "$f" | cut -c1-16); else s=-; fi
      sums="$sums $f=$s"
    done
    cd "$work"
    rm -rf "$dir"
    if [ -z "$first" ]; then
      first="$code |$sums"
      echo "$name $step | $first"
    elif [ "$code |$sums" != "$first" ]; then
      echo "THREADS-DIFFER $name $step at $threads threads: $code |$sums"
    fi
  done
}

: > "$work/commands"
while read -r src; do
  for step in 0.05 0.13 0.37 0.011; do
    case $src in *TERRAIN_BIN*) [ $step = 0.011 ] && continue ;; esac
    echo "run_case '$src' $step" >> "$work/commands"
  done
done < "$list"

out="$work/result"
sed -n '/^run_case() {/,/^}/p' "$0" > "$work/case.sh"
xargs -P "${JOBS:-8}" -I{} sh -c ". '$work/case.sh'; work='$work'; build='$build'; top='$top'; corpus='$corpus'; {}" \
  < "$work/commands" > "$out.jobs"
# The scan alone: times vary, the cell hash does not.
for c in "1161288 4096" "300000 1777" "5000 4099"; do
  set -- $c
  one=$(RG_THREADS=1 "$build/gen_mesh" scan "$1" "$2" | sed 's/: [0-9.]* s,/:/; s/, cpu [0-9.]* s$//')
  echo "$one"
  for threads in 2 3 8; do
    other=$(RG_THREADS=$threads "$build/gen_mesh" scan "$1" "$2" | sed 's/: [0-9.]* s,/:/; s/, cpu [0-9.]* s$//')
    [ "$other" = "$one" ] || echo "THREADS-DIFFER scan $1 $2 at $threads threads: $other"
  done
done >> "$out.jobs"
sort "$out.jobs" > "$out"

grep '^THREADS-DIFFER' "$out" > "$work/threads" || true
grep -v '^THREADS-DIFFER' "$out" > "$out.one"
mv "$out.one" "$out"
count=$(wc -l < "$out")
status=0
if [ -s "$work/threads" ]; then
  echo "THREAD COUNTS DIFFER:"
  cat "$work/threads"
  status=1
else
  echo "same bytes at 1, 2, 3 and 8 threads: $count cases"
fi
if [ "$mode" = record ]; then
  cp "$out" "$hashes"
  echo "recorded $count cases into $hashes"
else
  if diff "$hashes" "$out" > "$work/diff"; then
    echo "identical: $count cases"
  else
    echo "DIFFERENT:"
    cat "$work/diff"
    status=1
  fi
fi
exit $status
