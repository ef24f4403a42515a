#!/bin/sh
# A synthetic 3601 x 3601 SRTM tile (a coast, scattered voids) to a bounded solid at 0.05 mm:
# sized to 200 mm with the voids filled (the default) and cut out, and at 1000 mm. Per case:
# wall seconds, facets, output size and peak RSS of the whole command.
# Usage: bench_terrain.sh BUILD_DIR   (env: SIDE=3601 THREADS=4)
set -eu
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/rg-bench-terrain-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/gen_hgt" N47E011.hgt "${SIDE:-3601}"
for args in "--size 200 --empty fill" "--size 200 --empty cut" "--size 1000 --empty fill" \
            "--size 1000 --empty cut"; do
  # shellcheck disable=SC2086
  /usr/bin/time -f "%e %M" -o time.txt "$build/reliefgate" convert N47E011.hgt OUT.STL $args \
    --mesh bounded --tolerance 0.05 --solid 3 --threads "${THREADS:-4}" --quiet >out.txt
  read -r secs kb <time.txt
  faces=$(sed 's/.*, \([0-9]*\) faces.*/\1/' out.txt)
  echo "3601^2 HGT $args: $secs s, $faces facets, $(du -m OUT.STL | cut -f1) MB, peak $((kb / 1024)) MiB"
done
