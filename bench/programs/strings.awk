{ n += length($0) + index($0, "echo") + length(substr($4, 2, 3)) } END { print n }
