# input: none
# A for (k in a) walk inside another over the same unchanged array.
function f(v) { return v < 0 ? -v : v }
BEGIN {
    for (i = 0; i < 1000; i++) x[i] = (i * 7919) % 1000 / 10
    for (i in x) for (j in x) { n++; if (f(x[i] - x[j]) < .01) break }
    print n
}
