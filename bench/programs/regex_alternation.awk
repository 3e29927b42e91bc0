/a.*b|c[0-9]+/ { n++ } END { print n }
