#!/usr/bin/env bash
# Scaling out: a bound word-count program run by GNU parallel --pipe over
# blocks of a multi-megabyte input, its partial counts merged by a second
# bound program, gives exactly the counts of one run over the whole input.
# Usage: parallel_test.sh BIN_DIR
set -eu
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > wordcount.awk <<'AWK'
{ for (i = 1; i <= NF; i++) count[$i]++ }
END { for (w in count) print w, count[w] }
AWK
# Adds up the counts of the parts: the reduce step.
cat > merge.awk <<'AWK'
{ total[$1] += $2 }
END { for (w in total) print w, total[w] }
AWK
# About 8 MB of text with a skewed vocabulary, the same on every run.
cat > generate.awk <<'AWK'
BEGIN {
  srand(19); n = split("the of and to in a is that for it as was with be by on not he this are", common)
  for (line = 0; line < 160000; line++) {
    text = ""
    for (k = 0; k < 9; k++)
      text = text (k ? " " : "") (rand() < 0.6 ? common[int(rand() * n) + 1] : "w" int(rand() * rand() * 50000))
    print text
  }
}
AWK
"$bin/vexc" -f generate.awk > input.txt
size=$(wc -c < input.txt)
[ "$size" -gt 4000000 ] || { echo "FAIL: the input has only $size bytes"; exit 1; }

for program in wordcount merge; do
  "$bin/vexc" -f $program.awk -o $program.ae
  "$bin/vexbind" $program.ae -o $program
done

./wordcount < input.txt | sort > single.txt
parallel --will-cite --pipe --block 1M -j 4 ./wordcount < input.txt > parts.txt
./merge < parts.txt | sort > merged.txt

blocks=$(( (size + 1048575) / 1048576 ))
words=$(wc -l < single.txt)
if ! cmp -s single.txt merged.txt; then
  echo "FAIL: the merged counts of $blocks blocks differ from a single run:"
  diff single.txt merged.txt | head -20
  exit 1
fi
# The parts really were several runs: a common word counted in each block.
runs=$(grep -c '^the ' parts.txt)
[ "$runs" -ge 4 ] || { echo "FAIL: parallel ran the program only $runs times"; exit 1; }
echo "$size bytes in $runs runs of the bound program: $words words counted as one run counts them"
