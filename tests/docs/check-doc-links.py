#!/usr/bin/env python3
"""Checks the README and the documents of docs/ as a reader meets them:
every relative link leads to a file that exists, every document of docs/ is
reachable from the index docs/README.md, the README points to that index,
and no interpreter version is written into a path or a command.

Usage: check-doc-links.py SOURCE-FOLDER
"""
import os
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
VERSIONED = re.compile(r"python3\.\d+")


def main(argv):
    src = argv[1]
    docs = os.path.join(src, "docs")
    pages = [os.path.join(src, "README.md")] + sorted(
        os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    problems = []
    for page in pages:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        name = os.path.relpath(page, src)
        for target in LINK.findall(text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(page),
                                                 target.split("#")[0]))
            if not os.path.exists(path):
                problems.append("%s: link to %s, which does not exist"
                                % (name, target))
        for m in VERSIONED.finditer(text):
            problems.append("%s: an interpreter version (%s)" % (name, m.group(0)))
    with open(os.path.join(docs, "README.md"), encoding="utf-8") as f:
        index = set(LINK.findall(f.read()))
    for page in pages[1:]:
        n = os.path.basename(page)
        if n != "README.md" and n not in index:
            problems.append("docs/README.md: no link to %s" % n)
    with open(pages[0], encoding="utf-8") as f:
        if "docs/README.md" not in LINK.findall(f.read()):
            problems.append("README.md: no link to docs/README.md")
    for p in problems:
        print("check-doc-links: " + p, file=sys.stderr)
    if problems:
        return 1
    print("check-doc-links: %d documents, links ok" % len(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
