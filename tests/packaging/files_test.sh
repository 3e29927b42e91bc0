#!/usr/bin/env bash
# The installed files that are not programs: every manual page renders with
# man and mandoc without warnings and has a whatis line; vex-awk(7) lists
# exactly the runtime's 120 built-ins; the desktop entry validates; the icons
# have the theme's sizes; bash completion offers the options.
# Usage: files_test.sh SOURCE_DIR PACKAGING_BUILD_DIR
set -u
source_dir=$1 out=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for page in "$out"/man/vexc.1 "$out"/man/vexrun.1 "$out"/man/vexbind.1 "$out"/man/pagefront.1 \
            "$out"/man/vex-awk.7; do
  name=$(basename "$page")
  [ -s "$page" ] || { fail "$name was not written"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] && [ "$(man -l "$page" 2>/dev/null | wc -l)" -gt 10 ] ||
    fail "$name: man -l: ${warnings:-renders almost nothing}"
  lint=$(mandoc -Tlint -W warning "$page" 2>&1)
  [ -z "$lint" ] || fail "$name: mandoc -Tlint: $lint"
  lexgrog "$page" >/dev/null 2>&1 || fail "$name: lexgrog finds no whatis line"
  zcat "$page.gz" 2>/dev/null | cmp -s - "$page" || fail "$name.gz is not $name compressed"
done

# Every built-in of the table is a heading line of the rendered reference, and
# no other name is.
table=$(sed -n 's/^ *X([0-9]*, [a-z_0-9]*, "\([^"]*\)".*/\1/p' "$source_dir/runtime/image/image_format.h" | sort)
listed=$(MANWIDTH=80 man -l "$out/man/vex-awk.7" 2>/dev/null |
         sed -n '/^BUILT-IN FUNCTIONS/,/^SEE ALSO/p' |
         sed -n 's/^       \([a-z_][a-z_0-9]*\)$/\1/p' | sort)
[ "$(echo "$table" | wc -l)" -eq 120 ] || fail "the built-in table does not have 120 names"
if [ "$table" != "$listed" ]; then
  fail "vex-awk(7) and the built-in table differ:"
  diff <(echo "$table") <(echo "$listed")
fi

desktop-file-validate "$source_dir/packaging/pagefront.desktop" || fail "pagefront.desktop does not validate"
for size in 48 256; do
  png="$out/icons/$size/pagefront.png"
  if [ -f "$png" ]; then
    # PNG width and height: big-endian words at bytes 16 and 20.
    dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }')
    [ "$dims" == "${size}x$size" ] || fail "icon $size is $dims"
  else
    fail "icon $size was not drawn"
  fi
done
grep -q '<svg' "$source_dir/packaging/pagefront.svg" || fail "no scalable icon"

# Completion: options after "-", image files after vexbind, awk files after -f.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch prog.awk prog.ae notes.txt
reply() {  # reply COMPLETION_FILE FUNCTION WORDS...: the offered words
  bash -c 'source "$1"; f=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$f"
           echo "${COMPREPLY[*]}"' _ "$@" 2>&1
}
completion=$source_dir/packaging/completion
[ "$(reply "$completion/vexc" _vexc vexc --cl)" == "--classic" ] || fail "vexc --cl does not complete"
[ "$(reply "$completion/vexc" _vexc vexc -f "")" == "prog.awk" ] || fail "vexc -f does not offer prog.awk"
[ "$(reply "$completion/vexbind" _vexbind vexbind "")" == "prog.ae" ] || fail "vexbind does not offer prog.ae"
[ "$(reply "$completion/vexbind" _vexbind vexbind --ve)" == "--version" ] || fail "vexbind --ve does not complete"

[ $failures -eq 0 ] && echo "manual pages, desktop entry, icons and completion are in order"
exit $((failures > 0))
