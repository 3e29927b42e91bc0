#!/usr/bin/env bash
# Sets up (missing packages, build) and runs every test: the release build,
# then the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the Windows build's tests under Wine (one persistent wineserver for the
# run, stopped at the end).
set -euo pipefail
cd "$(dirname "$0")"
# The Windows build starts a persistent wineserver (for its build steps and
# tests): stopped at the end, whatever the outcome.
wine_stop() { WINEPREFIX="$PWD/build-win32/wineprefix" wineserver -k >/dev/null 2>&1 || true; }
trap wine_stop EXIT
scripts/setup.sh --sanitize --win32
jobs=$(nproc 2>/dev/null || echo 2)
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure -j "$jobs"
ctest --test-dir build-win32 --output-on-failure -j "$jobs"
