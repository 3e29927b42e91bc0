# input: none
# split of a string of 1,048,576 fields.
BEGIN { s = "a1 b2"; for (i = 1; i < 20; i++) s = s " " s; for (r = 0; r < 5; r++) n += split(s, parts); print n, parts[1048576] }
