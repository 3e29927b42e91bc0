#!/usr/bin/env bash
# Sets up (missing packages, build) and runs the main job: a small AWK
# program compiled by vexc into an image, run by vexrun over a sample input,
# and the same image bound by vexbind into a standalone program.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'apple 3\nbanana 5\ncherry 7\napple 2\n' > "$work/fruit.txt"
cat > "$work/totals.awk" <<'AWK'
{ n[$1] += $2; total += $2 }
END { for (k in n) printf "%-8s %3d\n", k, n[k]; print "total", total }
AWK
build/bin/vexc -f "$work/totals.awk" -o "$work/totals.ae"
echo "== vexrun totals.ae fruit.txt"
build/bin/vexrun "$work/totals.ae" "$work/fruit.txt"
build/bin/vexbind "$work/totals.ae" -o "$work/totals"
echo "== totals (bound) < fruit.txt"
"$work/totals" < "$work/fruit.txt"
