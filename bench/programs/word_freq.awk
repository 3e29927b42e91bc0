# output order: any (our for (k in a) walks are sorted; mawk's follow its hash)
{ for (i = 2; i <= NF; i++) freq[$i]++ } END { for (w in freq) if (freq[w] > NR / 20) print w, freq[w] }
