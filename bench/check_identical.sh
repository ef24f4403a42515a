#!/bin/sh
# Byte-identity harness for the import paths (NC programs, point lists, STL, DXF).
# Runs the converter on a fixed set of inputs (generated benchmark inputs at small sizes, the
# shared corpus, the test fixtures) at several grid steps and prints, per case, the result line
# and the hashes of RELAR0.TMR, ROSICH.TMR, VekAR1.TMP and VekAR2.TMP.
#   check_identical.sh BUILD_DIR record HASHES   keep the figures of this build in HASHES
#   check_identical.sh BUILD_DIR check HASHES    compare this build against HASHES (exit 1 on
#                                                any difference, listing the cases that differ)
# BUILD_DIR must hold reliefgate, gen_iso and gen_points (configure with -DRG_BENCH=ON).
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

: > "$work/cases"
while read -r src; do
  for step in 0.05 0.13; do echo "$src $step 2"; done >> "$work/cases"
  case $src in *.ASC|*.asc) echo "$src 0.05 1" >> "$work/cases"; echo "$src 0.02 5" >> "$work/cases";; esac
  case $src in *ZIG20K*|*PTS50K*) echo "$src 0.013 2" >> "$work/cases";; esac
done < "$list"

out="$work/result"
# Cases run in parallel; the output is sorted so the order of completion does not matter.
while read -r src step rule; do
  echo "run_case '$src' $step $rule"
done < "$work/cases" > "$work/commands"
# Plain sh has no exported functions: each worker sources this file's case function.
sed -n '/^run_case() {/,/^}/p' "$0" > "$work/case.sh"
xargs -P "${JOBS:-8}" -I{} sh -c ". '$work/case.sh'; work='$work'; build='$build'; top='$top'; {}" \
  < "$work/commands" | sort > "$out"

count=$(wc -l < "$out")
if [ "$mode" = record ]; then
  cp "$out" "$hashes"
  echo "recorded $count cases into $hashes"
else
  if diff "$hashes" "$out" > "$work/diff"; then
    echo "identical: $count cases"
  else
    echo "DIFFERENT:"
    cat "$work/diff"
    exit 1
  fi
fi
