#!/usr/bin/env bash
# Sets up (missing packages, build) and runs the main job: a small AWK
# program compiled by vexc and run by vexrun over a sample input.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
printf 'apple 3\nbanana 5\ncherry 7\napple 2\n' |
  build/bin/vexc '{ n[$1] += $2; total += $2 } END { for (k in n) printf "%-8s %3d\n", k, n[k]; print "total", total }'
