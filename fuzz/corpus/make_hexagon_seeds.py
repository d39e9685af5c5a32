#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_hexagon (run from this folder)."""
import os


def bad(start, end, aux=7):
    f = [0] * 16
    f[0], f[1], f[8], f[9] = start, aux, end, aux + 1
    return " ".join(map(str, f)) + "\n"


def infill(gps, count):
    return f"{gps} 0 {count}\n"


def regular(gps, count):
    return f"{gps} {count} 0 0\n"


G = 1000000000
seeds = {
    "two_months_each": [
        bad(G + 315964800 + 3600 - 15, G + 315964800 + 7200 - 15),
        bad(G + 315964800 + 120 - 15, G + 315964800 + 300 - 15) + bad(G + 315964800 + 240 - 15, G + 315964800 + 600 - 15),
        "".join(infill(G + 3600 * k, 40 + k) for k in range(8)),
        "".join(infill(G + 86400 * 31 + 3600 * k, 50 - k) for k in range(8)),
        "".join(regular(G + 60 * k, 1400 + k % 5) for k in range(20)),
        "".join(regular(G + 30 + 60 * k, 1390 + k % 3) for k in range(20)),
    ],
    "cut_archive_and_excluded_name": [
        "", bad(1, 2) + bad(5, 3),
        "!" + "".join(infill(G + 3600 * k, 40) for k in range(50)),
        "".join(infill(G + 3600 * k, 41) for k in range(4)),
        "".join(regular(G + 60 * k, 1400) for k in range(4)),
        "",
        "".join(regular(G + 60 * k + 7, 9999) for k in range(4)),
    ],
    "odd_lines": [
        bad(-5, -1) + "1 2 3\n",
        bad(2147483647, -2147483648) + bad(10, 20)[:-1],
        "  007 0 3.5\n-5 0 2\n" + infill(G + 10, 1.25) + "\t" + infill(G, 2) + "99999999999 x y\n" + infill(G + 20, 3),
        infill(G + 10, 1.25) + infill(G + 10, 1.5) + "12 0 1\n" + infill(G + 5, "2e-400") + infill(G + 40, 4)[:-1],
        "4294967295 1 0 0\n4294967296 1 0 0\n" + regular(G, "+7") + regular(G + 60, ".5") + regular(G + 120, "1e999"),
        regular(G, 1) + regular(G, 2) + regular(G - 60, 3) + "\n\n" + regular(G + 180, 4) + " \t",
    ],
    "leap_second_and_wrap": [
        "", "",
        "".join(infill(1167264017 + d, 10 + d) for d in (-2, -1, 0, 1, 2)),
        "".join(infill(4294967295 - 315964800 + d, 5) for d in (-60, 0, 60, 120)),
        "".join(regular(46828800 + d, 3) for d in (-1, 0, 1)),
        "".join(regular(4294967295 - 60 * d, 2) for d in range(4)),
    ],
    "generated_series": [
        bad(G + 315964800 + 6000, G + 315964800 + 9000), "",
        "+" + infill(G + 60 * 1300, 44), "", "+" + regular(G + 60 * 1205, 1500), "",
    ],
    "empty": [],
}
for name, sections in seeds.items():
    with open(os.path.join("fuzz_hexagon", name), "w") as f:
        # "%%-" for a section that ends without a line end.
        f.write("".join(s + ("%%\n" if s.endswith("\n") or not s else "\n%%-\n")
                        for s in sections[:-1]) + (sections[-1] if sections else ""))
