#!/usr/bin/env bash
# Regenerates the line-order fixture of the hexagon loader with the sort
# program: tests/data/hexagon_sort_input.txt holds regular-array records with
# awkward leading numbers (blanks, tabs, leading zeros, signs, equal numbers
# with different text, exact duplicates, a line that begins with another
# one, empty and blank lines), and
# tests/data/hexagon_sort_expected.txt is the same text after a numeric line
# sort in the C locale.
set -euo pipefail
cd "$(dirname "$0")/../../tests/data"
printf '%b' \
  '1200000300 7 0 0\n' \
  '1200000060 5 0 0\n' \
  '  1200000120 6 0 0\n' \
  '\t1200000180 6.5 0 0\n' \
  '01200000240 8 0 0\n' \
  '1200000240 8 0 0\n' \
  '1200000240 3 0 0\n' \
  '1200000240 3 0 0\n' \
  '1200000240 3.0 0 0\n' \
  '999 1 0 0\n' \
  '\n' \
  '   \n' \
  '1200000360 12 1 1\n' \
  '+1200000500 9 0 0\n' \
  '-5 4 0 0\n' \
  '-0 2 0 0\n' \
  '0 3 0 0\n' \
  '1200000420 10 0 0 1200000480 11 0 0\n' \
  '1200000420 10 0 0\n' \
  > hexagon_sort_input.txt
LC_ALL=C sort -n hexagon_sort_input.txt > hexagon_sort_expected.txt
