{ n += NF } END { print n }
