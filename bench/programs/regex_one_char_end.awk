/.$/ { n++ } END { print n }
