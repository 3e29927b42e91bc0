#!/usr/bin/env bash
# --version and --help of vexc, vexrun and vexbind: one version line for all
# three (the project's version, the runtime's VERSION value and the commit
# the programs were built from), and --help/--version only as the first
# argument of an unbound vexrun: a program keeps every other argument.
# Usage: version_test.sh BIN_DIR PROJECT_VERSION RUNTIME_VERSION SOURCE_DIR
set -u
bin=$1 version=$2 runtime_version=$3 source=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect() {  # expect NAME ACTUAL EXPECTED
  [ "$2" == "$3" ] || fail "$1: got [$2], expected [$3]"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

commit=unknown
if git -C "$source" rev-parse --short=12 HEAD >/dev/null 2>&1; then
  commit=$(git -C "$source" rev-parse --short=12 HEAD)
  [ -n "$(git -C "$source" status --porcelain --untracked-files=no)" ] && commit="$commit-modified"
fi
summary="$version (VERSION $runtime_version, commit $commit)"

expect "vexc --version" "$("$bin/vexc" --version | head -1)" "vexc $summary"
expect "vexrun --version" "$("$bin/vexrun" --version)" "vexrun $summary"
expect "vexbind --version" "$("$bin/vexbind" --version)" "vexbind $summary"
expect "the VERSION variable" "$("$bin/vexc" 'BEGIN { print VERSION }')" "$runtime_version"

for program in vexc vexrun vexbind; do
  out=$("$bin/$program" --help 2>&1); status=$?
  expect "$program --help status" "$status" 0
  [[ $out == usage:* ]] || fail "$program --help does not print the usage: $out"
done

# After the image every argument is the program's, --help and --version too.
printf 'BEGIN { for (i = 1; i < ARGC; i++) printf "%%s ", ARGV[i]; print "" }\n' > args.awk
"$bin/vexc" -f args.awk -o args.ae || fail "compiling args.awk"
expect "vexrun IMAGE --version --help" "$("$bin/vexrun" args.ae --version --help)" "--version --help "
"$bin/vexbind" args.ae -o args || fail "binding args.ae"
expect "bound program --help --version" "$(./args --help --version)" "--help --version "
expect "compile and go: --version after an operand" "$("$bin/vexc" -f args.awk x --version)" "x --version "

# An unknown option is still refused.
"$bin/vexbind" --nosuch >/dev/null 2>&1; expect "vexbind --nosuch status" "$?" 2

[ $failures -eq 0 ] && echo "all version and help checks passed"
exit $((failures > 0))
