{ for (i = 2; i <= NF; i++) freq[$i]++ } END { for (w in freq) if (freq[w] > 100000) print w, freq[w] }
