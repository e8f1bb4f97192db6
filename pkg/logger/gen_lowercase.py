#!/usr/bin/python3
"""Prints the lowercase table of pkg/logger/unicode.cpp from Python's Unicode data.

Each row {first, last, delta, stride}: every stride-th code point from first
to last maps to itself plus delta. These are the simple (one code point to
one) lowercase mappings of UnicodeData.txt; str.lower() gives the full ones,
which differ only for U+0130.
"""

import unicodedata


def simple_lower(cp):
    if cp == 0x130 or 0xD800 <= cp <= 0xDFFF:
        return 0x69 if cp == 0x130 else cp
    lower = chr(cp).lower()
    return ord(lower) if len(lower) == 1 else cp


rows = []
for cp in range(0x110000):
    delta = simple_lower(cp) - cp
    if delta == 0:
        continue
    if rows and rows[-1][2] == delta:
        row = rows[-1]
        if row[0] == row[1] and cp - row[1] in (1, 2):
            row[1], row[3] = cp, cp - row[1]
            continue
        if cp == row[1] + row[3]:
            row[1] = cp
            continue
    rows.append([cp, cp, delta, 1])

print(f"// Unicode {unicodedata.unidata_version}, {len(rows)} rows.")
cells = [f"{{0x{a:04X}, 0x{b:04X}, {d}, {s}}}," for a, b, d, s in rows]
for i in range(0, len(cells), 4):
    print("    " + " ".join(cells[i:i + 4]))
