/-ban$/ { n++ } END { print n }
