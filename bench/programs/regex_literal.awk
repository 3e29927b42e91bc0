/tango/ { n++ } END { print n }
