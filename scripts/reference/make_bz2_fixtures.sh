#!/usr/bin/env bash
# Regenerates the bzip2 fixtures of tests/data with the bzip2 program, an
# implementation independent of the library's decompression path.
set -euo pipefail
cd "$(dirname "$0")/../../tests/data"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'first stream line 1\nline 2\n' > "$tmp/a.txt"
printf 'second stream\n' > "$tmp/b.txt"
# Two concatenated streams, as `cat a.bz2 b.bz2` produces.
bzip2 -c "$tmp/a.txt" > two_streams.txt.bz2
bzip2 -c "$tmp/b.txt" >> two_streams.txt.bz2
