#!/bin/sh
# Runs the bundled example jobs in a scratch copy of examples/:
#   MorvexDa.TXT  DEMO.QRL -> DEMO.QRP  (relief to relief project)
#   BACK.TXT      DEMO.QRP -> BACK.QRL  (and back; the round trip must keep every byte)
#   STL.TXT       DEMO.QRL -> DEMO.STL  (adaptive triangle mesh)
#   VDA.TXT       DEMO.QRL -> DEMO.VDA  (fitted Bezier patches)
# then the same relief through the command line: `convert` and `info`.
# Usage: run-demo.sh PATH/TO/reliefgate
set -eu
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/reliefgate-demo.XXXXXX")
# The scratch directory goes at the end (also after a failure or Ctrl-C) unless KEEP=1 is set.
if [ "${KEEP:-0}" = 1 ]; then
  trap 'echo; echo "the files are kept in $scratch"' EXIT
else
  trap 'cd / && rm -rf "$scratch"' EXIT
  trap 'exit 130' INT TERM HUP
fi
cp "$here/DEMO.QRL" "$here/MorvexDa.TXT" "$here/BACK.TXT" "$here/STL.TXT" "$here/VDA.TXT" "$scratch/"
cd "$scratch"

result() { tr -d '\r' < MorvexDa.TXT | grep '^FEHLER=' || echo "(no result line)"; }
size() { wc -c < "$1" | tr -d ' '; }

echo "scratch directory: $scratch (removed at the end; make demo KEEP=1 keeps it)"
echo
echo "== job files (the calling program's way)"
"$bin"
echo "job 1  DEMO.QRL -> DEMO.QRP : $(result)   ($(size DEMO.QRL) -> $(size DEMO.QRP) bytes)"
cp BACK.TXT MorvexDa.TXT
"$bin"
echo "job 2  DEMO.QRP -> BACK.QRL : $(result)   ($(size BACK.QRL) bytes)"
if cmp -s DEMO.QRL BACK.QRL; then
  echo "       round trip: BACK.QRL is identical to DEMO.QRL"
else
  echo "       round trip: BACK.QRL differs from DEMO.QRL"
  exit 1
fi
cp STL.TXT MorvexDa.TXT
"$bin"
echo "job 3  DEMO.QRL -> DEMO.STL : $(result)   ($(size DEMO.STL) bytes)"
cp VDA.TXT MorvexDa.TXT
"$bin"
echo "job 4  DEMO.QRL -> DEMO.VDA : $(result)   ($(size DEMO.VDA) bytes, $(grep -c '' DEMO.VDA) lines)"
echo
echo "== command line (a person's way)"
echo "\$ reliefgate convert DEMO.QRL \"demo relief.dxf\" --smooth5 --tolerance 0.05"
"$bin" convert DEMO.QRL "demo relief.dxf" --smooth5 --tolerance 0.05
echo "\$ reliefgate info DEMO.QRL"
"$bin" info DEMO.QRL
