# input: none
BEGIN { for (i = 0; i < 20000000; i++) { s += i * 2; if (i % 7 == 0) t++ } print s, t }
