#!/usr/bin/env bash
# The Debian package: cpack -G DEB from the build tree, dependencies from
# dpkg-shlibdeps, lintian without errors, then dpkg -i into a scratch root
# (dpkg --root with its own empty database; the dependencies are the host's,
# so --force-depends), the installed commands, manual pages and pagefront
# work from there, and dpkg -r leaves nothing behind.
# Usage: deb_test.sh BUILD_DIR VERSION
set -u
build=$1 version=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
if [ "$(id -u)" -ne 0 ]; then
  echo "dpkg --root needs root: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$build/package"
(cd "$build" && cpack -G DEB) > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$build"/package/vex_"$version"-*.deb 2>/dev/null | head -1)
[ -f "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no package vex_${version}-*.deb"; exit 1; }
echo "package: $deb"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libqt6widgets6; do
  [[ $depends == *$library* ]] || fail "Depends lacks $library (dpkg-shlibdeps)"
done
# vexrun links libffi statically: bound programs need only the C library.
[[ $depends != *libffi* ]] || fail "Depends names libffi, which vexrun links statically"

lintian --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1
grep -v '^running with root' "$work/lintian.log" | sed 's/^/lintian: /'
if grep -q '^E:' "$work/lintian.log"; then fail "lintian reports errors"; fi

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# Docker-style images may exclude manual pages and documentation from every
# install; this one must see them.
dpkg --root="$root" --force-depends --path-include='/usr/share/man/*' \
     --path-include='/usr/share/doc/*' -i "$deb" > "$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i"; }
usr=$root/usr
for file in bin/vexc bin/vexrun bin/vexbind bin/pagefront libexec/vex/dropkiln share/vex/Help.html \
            share/man/man1/vexc.1.gz share/man/man7/vex-awk.7.gz share/applications/pagefront.desktop \
            share/icons/hicolor/48x48/apps/pagefront.png share/icons/hicolor/256x256/apps/pagefront.png \
            share/icons/hicolor/scalable/apps/pagefront.svg share/bash-completion/completions/vexc \
            share/bash-completion/completions/vexbind share/doc/vex/copyright share/doc/vex/builtins.md; do
  [ -e "$usr/$file" ] || fail "not installed: /usr/$file"
done

# The installed commands, from another folder, with a bare environment.
mkdir "$work/elsewhere" && cd "$work/elsewhere"
out=$(env -i "$usr/bin/vexc" 'BEGIN { print 1 }' 2>&1)
[ "$out" == "1" ] || fail "installed vexc 'BEGIN { print 1 }' gave: $out"
out=$(env -i "$usr/bin/vexrun" --version 2>&1)
[ "$(cd "$work" && "$usr/libexec/vex/dropkiln" </dev/null 2>&1 | head -c 200 | wc -c)" -gt 0 ] ||
  fail "the installed dropkiln says nothing"
[[ $out == "vexrun $version "* ]] || fail "installed vexrun --version gave: $out"
echo '{ n += NF } END { print n }' > count.awk
env -i "$usr/bin/vexc" -f count.awk -o count.ae && env -i "$usr/bin/vexbind" count.ae -o count ||
  fail "installed vexbind could not bind with the installed vexrun"
out=$(printf 'a b\nc\n' | env -i ./count 2>&1)
[ "$out" == "3" ] || fail "program bound by the installed vexbind gave: $out"
page=$(MANWIDTH=80 man -M "$usr/share/man" vexc 2>&1 | head -5)
[[ $page == *"compile an AWK program"* ]] || fail "man vexc: $page"
page=$(MANWIDTH=80 man -M "$usr/share/man" 7 vex-awk 2>&1 | grep -c '^       [a-z_]*$')
[ "$page" -ge 120 ] || fail "man vex-awk lists $page names"
QT_QPA_PLATFORM=offscreen timeout 3 "$usr/bin/pagefront" > "$work/pagefront.log" 2>&1
status=$?
[ $status -eq 124 ] || { cat "$work/pagefront.log"; fail "installed pagefront ended with $status instead of running"; }

cd "$work"
dpkg --root="$root" -r vex > "$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r"; }
left=$(cd "$root" && find . -path ./var -prune -o -print | grep -v '^\.$')
[ -z "$left" ] || fail "dpkg -r left behind: $left"
[ -z "$(dpkg --root="$root" -l vex 2>/dev/null | grep '^ii')" ] || fail "vex still installed"

[ $failures -eq 0 ] && echo "package built, checked, installed, used and removed"
exit $((failures > 0))
