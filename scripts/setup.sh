#!/usr/bin/env bash
# Installs the packages the build needs (only those that are missing) and
# builds the release tree in build/, and with the options the sanitizer tree
# (build-san/) and the Windows tree (build-win32/, programs tested under
# Wine).  Usage: scripts/setup.sh [--sanitize] [--win32]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build libgtest-dev libffi-dev qt6-base-dev
          libgl1-mesa-dev python3 mawk gawk original-awk
          # packaging: the Debian package, its checks and the scaling-out test
          dpkg-dev lintian man-db mandoc desktop-file-utils parallel
          # the converter's tests: HTML checks
          tidy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# Real GEDCOM files for the converter's tests, taken out of two Debian
# packages (never committed): gramps' sample.ged (UTF-8) and Gedcom.pm's
# royal.ged (ANSEL).
gedcom_data=tests/data/ignored
if [ ! -f "$gedcom_data/sample.ged" ] || [ ! -f "$gedcom_data/royal.ged" ]; then
  mkdir -p "$gedcom_data/debs"
  if (cd "$gedcom_data/debs" && apt-get download gramps libgedcom-perl >/dev/null 2>&1); then
    for deb in "$gedcom_data"/debs/*.deb; do
      dpkg-deb -x "$deb" "$gedcom_data/unpacked"
    done
    cp "$gedcom_data/unpacked/usr/share/doc/gramps/example/gedcom/sample.ged" "$gedcom_data/"
    cp "$gedcom_data/unpacked/usr/share/doc/libgedcom-perl/examples/royal.ged" "$gedcom_data/"
    rm -rf "$gedcom_data/debs" "$gedcom_data/unpacked"
  else
    echo "Could not download the GEDCOM sample packages; the converter's real-data tests will be skipped"
  fi
fi

# The Windows build (--win32): the mingw-w64 i686 cross compiler, GoogleTest's
# sources, and Wine with its 32-bit part (the i386 architecture added).
if [ "${1:-}" = "--win32" ] || [ "${2:-}" = "--win32" ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo_cmd dpkg --add-architecture i386
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -q
  fi
  win_missing=()
  for p in g++-mingw-w64-i686-posix googletest wine wine32:i386 python3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || win_missing+=("$p")
  done
  if [ ${#win_missing[@]} -gt 0 ]; then
    echo "Installing: ${win_missing[*]}"
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${win_missing[@]}"
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build build -j "$jobs"
for option in "$@"; do
  case "$option" in
    --sanitize)
      cmake --preset sanitize >/dev/null
      cmake --build build-san -j "$jobs" ;;
    --win32)
      cmake --preset win32 >/dev/null
      cmake --build build-win32 -j "$jobs" ;;
  esac
done
