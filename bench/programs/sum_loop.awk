# input: none
BEGIN { for (i = 0; i < 30000000; i++) s += i; print s }
