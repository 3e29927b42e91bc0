{ n += split($7, parts, "-") } END { print n }
