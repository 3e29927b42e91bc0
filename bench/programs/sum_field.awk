{ s += $5 } END { print s }
