#!/bin/sh
# Byte-identity harness for the patch export (VDA-FS and binary patch list).
# Exports a fixed set of reliefs (two NC programs of the shared corpus imported at step 0.05,
# generated terrain, rough, flat and odd-sized reliefs) at tolerances 0.1 and 0.01 as whole jobs
# and prints, per case, the result line and the hash of the target file.
#   check_patches_identical.sh BUILD_DIR record HASHES   keep the figures of this build in HASHES
#   check_patches_identical.sh BUILD_DIR check HASHES    compare against HASHES (exit 1 on any
#                                                        difference, listing the cases that differ)
# BUILD_DIR must hold reliefgate and gen_relief (configure with -DRG_BENCH=ON).
# Every case runs at RG_THREADS=1, 2, 3 and 8 (env THREADS="1 2 3 8"); the counts must agree
# byte for byte with each other and, in check mode, with HASHES.
# env: RG_PATCH_CACHE=DIR keeps the imported and generated reliefs between runs (they do not
# depend on the patch export); JOBS=N cases at once (default 4).
set -eu
build=$(cd "$1" && pwd)
mode=$2
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$mode" = one ]; then
  # Internal: one case in the work and cache directories of the calling run.
  work=$RG_PATCH_WORK cache=$RG_PATCH_CACHE
  name=$3 tol=$4 fmt=$5
  dir="$work/$name-$tol-$fmt"
  mkdir -p "$dir"
  cd "$dir"
  # The same case at every thread count; one line when all agree, else the line of each count.
  lines=""
  for t in $THREADS; do
    rm -f ./* 2> /dev/null || true
    cp "$cache/$name"/*.TMR .
    printf 'ZIEL=OUT.%s\r\nEXPORTTOLERANZ=%s\r\n' "$fmt" "$tol" > MorvexDa.TXT
    RG_THREADS=$t "$build/reliefgate" > /dev/null 2>&1 || true
    code=$(tr -d '\r' < MorvexDa.TXT | grep '^FEHLER=' | tail -n 1 || true)
    sum=absent
    [ -f "OUT.$fmt" ] && sum=$(sha256sum "OUT.$fmt" | cut -c1-16)
    lines="$lines$t $code | $sum
"
  done
  if [ "$(printf '%s' "$lines" | cut -d' ' -f2- | sort -u | wc -l)" -eq 1 ]; then
    echo "$name $tol $fmt | $code | $sum"
  else
    printf '%s' "$lines" | while read -r t rest; do echo "$name $tol $fmt | threads $t differ: $rest"; done
  fi
  cd /
  rm -rf "$dir"
  exit 0
fi
hashes=$3
corpus=${RG_CORPUS:-$top/../shared/corpus}
jobs=${JOBS:-4}
work=$(mktemp -d /tmp/rg_patches_identical_XXXXXX)
trap 'rm -rf "$work"' EXIT
cache=${RG_PATCH_CACHE:-$work/cache}
mkdir -p "$cache"

# Reliefs: NAME and how it is made.
reliefs="CAMEO:iso:CM_CAMEO.ISO LHCHIPS:iso:LC_LHCHIPS4.ISO T4096:gen:4096:4096:terrain
R1000:gen:1000:1000:rough T777:gen:777:513:terrain R301:gen:301:7:rough F61:gen:61:61:flat
F7:gen:7:100:flat R5:gen:5:5:rough R13:gen:13:100:rough T1500:gen:1500:211:terrain R2:gen:2:2:rough"
for item in $reliefs; do
  name=${item%%:*}
  [ -f "$cache/$name/RELAR0.TMR" ] && continue
  mkdir -p "$cache/$name"
  (
    cd "$cache/$name"
    case $item in
    *:iso:*)
      cp "$corpus/iso/${item##*:}" SRC.ISO
      printf 'QUELLE=SRC.ISO\r\nRASTAUFLX=0.05\r\nRASTAUFLY=0.05\r\n' > MorvexDa.TXT
      ;;
    *)
      IFS=: read -r _ _ cols rows kind <<EOF
$item
EOF
      "$build/gen_relief" GEN.QRL "$cols" "$rows" "$kind" > /dev/null
      printf 'QUELLE=GEN.QRL\r\n' > MorvexDa.TXT
      ;;
    esac
    "$build/reliefgate" > /dev/null 2>&1 || true
    rm -f SRC.ISO GEN.QRL
  )
done

: > "$work/cases"
for item in $reliefs; do
  for tol in 0.1 0.01; do
    for fmt in VDA VBI; do echo "${item%%:*} $tol $fmt" >> "$work/cases"; done
  done
done
# The cases in parallel, each in its own directory (the script runs itself per case); sorted
# for comparison.
export RG_PATCH_WORK="$work" RG_PATCH_CACHE="$cache" THREADS="${THREADS:-1 2 3 8}"
xargs -P "$jobs" -L 1 sh "$0" "$build" one < "$work/cases" | sort > "$work/result"

if [ "$mode" = record ]; then
  cp "$work/result" "$hashes"
  cat "$hashes"
else
  if diff "$hashes" "$work/result" > "$work/diff"; then
    echo "all $(wc -l < "$work/result") cases identical"
  else
    echo "cases that differ:"
    cat "$work/diff"
    exit 1
  fi
fi
