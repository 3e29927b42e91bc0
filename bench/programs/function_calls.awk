function add(a, b) { return a + b }
{ for (i = 0; i < 5; i++) s = add(s, i) } END { print s }
