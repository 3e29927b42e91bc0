# input: none
# Peak memory of 1 million distinct keys (the runner reports it).
BEGIN { for (i = 0; i < 1000000; i++) a["key" i] = i; print length(a) }
