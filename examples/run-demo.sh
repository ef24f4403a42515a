#!/bin/sh
# Runs the bundled example jobs in a scratch copy of examples/:
#   MorvexDa.TXT  DEMO.QRL -> DEMO.QRP  (relief to relief project)
#   BACK.TXT      DEMO.QRP -> BACK.QRL  (and back)
# and shows the result line of each and whether the round trip kept every byte.
# Usage: run-demo.sh PATH/TO/reliefgate
set -eu
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/reliefgate-demo.XXXXXX")
cp "$here/DEMO.QRL" "$here/MorvexDa.TXT" "$here/BACK.TXT" "$scratch/"
cd "$scratch"

result() { tr -d '\r' < MorvexDa.TXT | grep '^FEHLER=' || echo "(no result line)"; }
size() { wc -c < "$1" | tr -d ' '; }

echo "scratch directory: $scratch"
"$bin"
echo "job 1  DEMO.QRL -> DEMO.QRP : $(result)   ($(size DEMO.QRL) -> $(size DEMO.QRP) bytes)"
cp BACK.TXT MorvexDa.TXT
"$bin"
echo "job 2  DEMO.QRP -> BACK.QRL : $(result)   ($(size BACK.QRL) bytes)"
if cmp -s DEMO.QRL BACK.QRL; then
  echo "round trip: BACK.QRL is identical to DEMO.QRL"
else
  echo "round trip: BACK.QRL differs from DEMO.QRL"
  exit 1
fi
