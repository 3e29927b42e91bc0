BEGIN { for (i = 0; i < 1000000; i++) a["key" i] = i; print length(a) }
