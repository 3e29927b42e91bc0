/^1[0-9]*5 / { n++ } END { print n }
