# t is emptied every 256 bytes: an ever-growing t would time the quadratic
# copying of the peer AWKs instead of concatenation.
{ s = $2 "-" $4 ":" $1; t = t substr(s, 1, 1); if (length(t) >= 256) { n += length(t); t = "" } }
END { print n + length(t), s }
