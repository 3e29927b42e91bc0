BEGIN { RS = "( |\n)+" } /^[a-c]/ { n++ } END { print n, NR }
