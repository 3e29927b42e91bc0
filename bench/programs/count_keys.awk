{ count[$3]++ } END { n = 0; for (k in count) n += count[k]; print n, length(count) }
