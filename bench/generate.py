#!/usr/bin/env python3
"""Writes the deterministic benchmark input: lines of whitespace-separated
fields (words, integers, decimals, identifiers), the same bytes for the same
size on every machine.

usage: generate.py [--size MB] OUTPUT
"""
import argparse

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima "
         "mike november oscar papa quebec romeo sierra tango uniform victor whiskey "
         "xray yankee zulu apple banana cherry damson elder fig grape").split()


def lines(seed):
    # A 32-bit linear congruential generator: fixed output, no library drift.
    x = seed
    n = 0
    while True:
        n += 1
        fields = []
        for _ in range(6):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            fields.append(x)
        w1 = WORDS[fields[0] % len(WORDS)]
        w2 = WORDS[fields[1] % len(WORDS)]
        key = "k%05d" % (fields[2] % 20000)
        amount = fields[3] % 100000
        price = "%d.%02d" % (fields[4] % 1000, fields[5] % 100)
        tail = "item%d-%s" % (fields[5] % 997, w2[:3])
        yield "%d %s %s %s %d %s %s\n" % (n, w1, key, w2, amount, price, tail)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=float, default=50.0, help="megabytes (default 50)")
    parser.add_argument("output")
    args = parser.parse_args()
    limit = int(args.size * 1024 * 1024)
    written = 0
    chunk = []
    with open(args.output, "w", newline="\n") as f:
        for line in lines(20261212):
            chunk.append(line)
            written += len(line)
            if len(chunk) >= 4096:
                f.write("".join(chunk))
                chunk = []
            if written >= limit:
                break
        f.write("".join(chunk))


if __name__ == "__main__":
    main()
