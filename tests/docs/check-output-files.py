#!/usr/bin/env python3
"""Checks that docs/output-files.md describes every file of some folders.

Usage: check-output-files.py DOC FOLDER...

The documented name patterns are the third-level headings of DOC that hold
one code span, e.g. "### `cic_<run>.dat`"; a placeholder in angle brackets
stands for any run number, bin index, array name or date part. Every file
below each FOLDER, named by its path relative to that folder, must match a
pattern. Each pattern's section must also hold more than its heading.
"""
import os
import re
import sys

PLACEHOLDERS = {
    "run": r"-?\d+",
    "k": r"\d+",
    "array": r"(?:regular|infill)",
    "YYYY": r"\d{4}",
    "MM": r"\d{2}",
    "K": r"\d+",
    "M": r"\d+",
    "tmp": r"[^/]+/.+",  # a folder tree of its own
}


def patterns(doc):
    found = {}
    current = None
    with open(doc, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^### `([^`]+)`\s*$", line)
            if m:
                current = m.group(1)
                found[current] = 0
                continue
            if line.startswith("#"):
                current = None
            elif current and line.strip():
                found[current] += 1
    out = []
    for pat, body in found.items():
        if body == 0:
            sys.exit("check-output-files: the section of %s is empty" % pat)
        rx = ""
        for part in re.split(r"(<[^>]+>)", pat):
            if part.startswith("<") and part.endswith(">"):
                name = part[1:-1]
                if name not in PLACEHOLDERS:
                    sys.exit("check-output-files: unknown placeholder %s in %s"
                             % (part, pat))
                rx += PLACEHOLDERS[name]
            else:
                rx += re.escape(part)
        out.append((pat, re.compile(rx + r"\Z")))
    return out


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    pats = patterns(argv[0])
    missing, count = [], 0
    for folder in argv[1:]:
        if not os.path.isdir(folder):
            sys.exit("check-output-files: no folder %s" % folder)
        for root, _, files in os.walk(folder):
            for name in files:
                rel = os.path.relpath(os.path.join(root, name), folder)
                count += 1
                if not any(rx.match(rel) for _, rx in pats):
                    missing.append(os.path.join(folder, rel))
    if count == 0:
        sys.exit("check-output-files: no files to check")
    if missing:
        print("check-output-files: not described in %s:" % argv[0])
        for m in sorted(missing):
            print("  " + m)
        return 1
    print("check-output-files: all %d files described by %d patterns"
          % (count, len(pats)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
