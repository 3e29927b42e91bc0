{ s = $2 "-" $4 ":" $1; t = t substr(s, 1, 1) } END { print length(t), s }
