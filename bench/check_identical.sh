#!/bin/sh
# Byte-identity harness for the import paths (NC programs, point lists, STL, DXF), the relief
# operations (every filter, gap closing at three tolerances) and the triangle mesh export.
# Runs the converter on a fixed set of inputs (generated benchmark inputs at small sizes, the
# shared corpus, the test fixtures, generated reliefs of awkward sizes) and prints, per case,
# the result line and the hashes of RELAR0.TMR, ROSICH.TMR, VekAR1.TMP and VekAR2.TMP (imports)
# or of RELAR0.TMR and the exported file (operations, export).
#   check_identical.sh BUILD_DIR record HASHES   keep the figures of this build in HASHES
#   check_identical.sh BUILD_DIR check HASHES    compare this build against HASHES at every
#                                                worker count of RG_THREADS_LIST (default
#                                                1, 2, 5 and every processor); exit 1 on any
#                                                difference, listing the cases that differ
# BUILD_DIR must hold reliefgate, gen_iso, gen_points, gen_relief and bench_ops (configure with
# -DRG_BENCH=ON). env: JOBS=N cases at once (default 8).
set -eu
build=$(cd "$1" && pwd)
mode=$2
hashes=$3
top=$(cd "$(dirname "$0")/.." && pwd)
corpus=${RG_CORPUS:-$top/../shared/corpus}
work=$(mktemp -d /tmp/rg_identical_XXXXXX)
trap 'rm -rf "$work"' EXIT

# Sources: one path a line.
list="$work/sources"
mkdir -p "$work/gen"
mkdir -p "$work/reliefs"
(
  cd "$work/reliefs"
  # Sizes around the band and block boundaries of the threaded code, and a tall narrow one.
  "$build/gen_relief" TERRAIN.QRL 1301 977 terrain
  "$build/gen_relief" ROUGH.QRL 611 523 rough 7
  "$build/gen_relief" FLAT.QRL 64 64 flat
  "$build/gen_relief" NARROW.QRL 9 3001 rough 3
  "$build/gen_relief" SMALL.QRL 8 7 rough 5
  # Both ends of the 16-bit range, empty cells, and plateaus whose means fall near halves.
  "$build/gen_relief" EXTREME.QRL 1031 619 extreme 11
  "$build/gen_relief" EXTREME7.QRL 7 301 extreme 12
  # Ridges, single holes and empty cells.
  "$build/bench_ops" gen 701 HOLES.QRL
)
(
  cd "$work/gen"
  "$build/gen_iso" generate ZIG20K.ISO 20000 > /dev/null
  "$build/gen_iso" generate ZIG3K.ISO 3000 > /dev/null
  "$build/gen_points" PTS50K.ASC 50000
  "$build/gen_points" PTS7K.ASC 7000
)
{
  ls "$work"/gen/*
  for d in iso asc stl dxf; do
    [ -d "$corpus/$d" ] && find "$corpus/$d" -type f | sort
  done
  find "$top/tests/fixtures/iso" "$top/tests/fixtures/ascii" -type f 2>/dev/null | sort
} | grep -Ei '\.(iso|asc|stl|dxf|nc|txt)$' > "$list" || true

# One case: source, steps, direction rule. Prints "name step rule | FEHLER | hashes".
run_case() {
  src=$1 step=$2 rule=$3
  ext=$(printf '%s' "${src##*.}" | tr a-z A-Z)
  case $ext in ISO|ASC|STL|DXF) ;; *) return 0 ;; esac
  dir=$(mktemp -d "$work/case_XXXXXX")
  cp "$src" "$dir/SRC.$ext"
  cd "$dir"
  printf 'QUELLE=SRC.%s\r\nRASTAUFLX=%s\r\nRASTAUFLY=%s\r\nRICHTOP=%s\r\n' "$ext" "$step" "$step" "$rule" > MorvexDa.TXT
  timeout 120 "$build/reliefgate" > /dev/null 2>&1 || true
  code=$(tr -d '\r' < MorvexDa.TXT | grep -a '^FEHLER=' || echo none)
  sums=""
  for f in RELAR0.TMR ROSICH.TMR VekAR1.TMP VekAR2.TMP; do
    if [ -f "$f" ]; then s=$(md5sum < "$f" | cut -c1-16); else s=-; fi
    sums="$sums $f=$s"
  done
  name=${src#"$top"/}; name=${name#"$work"/}
  echo "$name $step $rule | $code |$sums"
  cd "$work"
  rm -rf "$dir"
}

# One operation or export case on a relief: relief, job lines ("@" between them), label.
run_op() {
  src=$1 lines=$2 label=$3
  dir=$(mktemp -d "$work/case_XXXXXX")
  cp "$src" "$dir/RELAR0.TMR"
  cd "$dir"
  printf '%s\n' "$lines" | tr '@' '\n' | sed 's/$/\r/' > MorvexDa.TXT
  timeout 300 "$build/reliefgate" > /dev/null 2>&1 || true
  code=$(tr -d '\r' < MorvexDa.TXT | grep -a '^FEHLER=' || echo none)
  sums=""
  for f in RELAR0.TMR RELAR0.BAK RELAR1.TMR RELAR1.BAK OUT.STL OUT.DXF; do
    # The DXF's second comment carries the date and time of the export: left out of the hash.
    if [ ! -f "$f" ]; then s=-
    elif [ "$f" = OUT.DXF ]; then s=$(sed '4d' "$f" | md5sum | cut -c1-16)
    else s=$(md5sum < "$f" | cut -c1-16); fi
    sums="$sums $f=$s"
  done
  echo "$(basename "$src") $label | $code |$sums"
  cd "$work"
  rm -rf "$dir"
}

: > "$work/cases"
while read -r src; do
  for step in 0.05 0.13; do echo "$src $step 2"; done >> "$work/cases"
  case $src in *.ASC|*.asc) echo "$src 0.05 1" >> "$work/cases"; echo "$src 0.02 5" >> "$work/cases";; esac
  case $src in *ZIG20K*|*PTS50K*) echo "$src 0.013 2" >> "$work/cases";; esac
done < "$list"

while read -r src step rule; do
  echo "run_case '$src' $step $rule"
done < "$work/cases" > "$work/commands"
for r in "$work"/reliefs/*.QRL; do
  for op in 1 2 3 4 5; do echo "run_op '$r' 'EDITOP=$op' op$op"; done
  for tol in 0.5 2 5; do echo "run_op '$r' 'EDITOP=6@LUECKENTOL=$tol' close$tol"; done
  for tol in 0.1 0.01; do
    for fmt in STL DXF; do
      echo "run_op '$r' 'ZIEL=OUT.$fmt@EXPORTTOLERANZ=$tol' export$fmt$tol"
    done
  done
  echo "run_op '$r' 'EDITOP=6@LUECKENTOL=1@ZIEL=OUT.STL@EXPORTTOLERANZ=0.05' close1+stl"
done >> "$work/commands"
# Plain sh has no exported functions: each worker sources this file's case functions.
sed -n '/^run_case() {/,/^}/p;/^run_op() {/,/^}/p' "$0" > "$work/case.sh"

# Cases run in parallel; the output is sorted so the order of completion does not matter.
run_all() {
  xargs -P "${JOBS:-8}" -I{} sh -c ". '$work/case.sh'; work='$work'; build='$build'; top='$top'; {}" \
    < "$work/commands" | sort > "$1"
}

if [ "$mode" = record ]; then
  run_all "$work/result"
  cp "$work/result" "$hashes"
  echo "recorded $(wc -l < "$hashes") cases into $hashes"
else
  failed=0
  for t in ${RG_THREADS_LIST:-1 2 5 $(nproc)}; do
    export RG_THREADS=$t
    run_all "$work/result"
    if diff "$hashes" "$work/result" > "$work/diff"; then
      echo "identical at RG_THREADS=$t: $(wc -l < "$work/result") cases"
    else
      echo "DIFFERENT at RG_THREADS=$t:"
      cat "$work/diff"
      failed=1
    fi
  done
  exit $failed
fi
