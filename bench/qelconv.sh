#!/usr/bin/env bash
# Times the converter on a synthetic GEDCOM file (50,000 people unless
# given): every chart fact, descendants, notes and every index, the way the
# front end runs it (options.cfg in a scratch start folder).  Prints the
# converter's report, the wall-clock and processor time and the peak memory.
#   bench/qelconv.sh [PEOPLE] [BIN_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
people=${1:-50000}
bin=$(cd "${2:-$here/build/bin}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v people="$people" -f "$here/converter/tools/gedcom_gen.awk" > "$work/big.ged"
printf '%s\r\n' -1BIRT -1DEAT -1MARR -N -ABIRT -ADEAT -AMARR -D -DBIRT -DDEAT -DMARR \
  -G4 -P100 "\"$work/big.ged\"" '-O"site"' -C -S -B -X -M -F -Y -K10 -R -Q > "$work/options.cfg"
cd "$work"
if [ -x /usr/bin/time ]; then
  QELCONV_TIMING=1 /usr/bin/time -f 'wall %e s, user %U s, system %S s, peak memory %M KB' \
    "$bin/qelconv" @options.cfg
else
  time QELCONV_TIMING=1 "$bin/qelconv" @options.cfg
fi
cat results.txt
echo "$(find site -type f | wc -l) files, $(du -sh site | cut -f1)"
