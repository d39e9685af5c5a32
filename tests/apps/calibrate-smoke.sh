#!/usr/bin/env bash
# Smoke test of scripts/calibrate at a small size: two seeds, small trees,
# two pseudo-experiments, both arrays. Checks that every run was used, that
# the tables hold the pulled quantities with their statistics, and that the
# pull pictures were drawn. Usage: calibrate-smoke.sh SOURCE-FOLDER BUILD-FOLDER
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-calibrate-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$src/scripts/calibrate" 2 --build "$build" --output "$work/cal" --jobs 4 \
    --events 40000 --infill-events 20000 --years 0.5 --pseudo 2 \
    --analysis-option=--cic-min-size=10 > "$work/out.txt" 2> "$work/err.txt" \
    || { echo "calibrate failed:"; cat "$work/err.txt"; exit 1; }
cat "$work/out.txt"
fail=0
for array in regular infill; do
  grep -q "^$array array: 2 of 2 data sets" "$work/out.txt" \
      || { echo "FAIL: $array: not every run used"; fail=1; }
  # A pulled quantity of each kind with n = 2 and both statistics (the
  # raw-spectrum parameters against the folded truth of the simulation).
  for q in "attenuation curve a" "raw spectrum gamma1" "unfolded flux at" "alpha_rho\[0\]"; do
    grep -Eq "^$q.* 2 +[-+][0-9.]+ \+- +[0-9.]+ +[0-9.]+ \+- +[0-9.]+ " "$work/out.txt" \
        || { echo "FAIL: $array: no statistics row for '$q'"; fail=1; }
  done
  [[ -s "$work/cal/pulls_$array.md" ]] || { echo "FAIL: no pulls_$array.md"; fail=1; }
  # The uncertainties against the spread of the results: the spectrum's
  # index with its parabolic (and, where the fits record them, MINOS)
  # ratios and the count below a fifth.
  grep -Eq "^\| raw spectrum gamma1[^|]* \| 2 \| [0-9.e+-]+ \| [0-9.]+ \| [0-9.]+ \| [0-2] \| (-|[0-9.]+) \| (-|[0-9.]+) \| (-|[0-2]) \|$" \
      "$work/cal/errors_$array.md" \
      || { echo "FAIL: $array: no uncertainty/spread row for the raw gamma1"; fail=1; }
  [[ -s "$work/cal/pulls_$array.png" ]] || { echo "FAIL: no pulls_$array.png"; fail=1; }
done
[[ ! -e "$work/cal/runs" ]] || { echo "FAIL: the simulated trees were left behind"; fail=1; }

# The combined analysis alone on trees with one flux for both arrays: its
# table pulls the joint fit's normalisation against the injected 1.05.
"$src/scripts/calibrate" 2 --build "$build" --output "$work/comb" --jobs 4 \
    --array combined --infill-norm 1.05 --events 40000 --years 0.5 --pseudo 2 \
    --no-plot > "$work/comb.txt" 2> "$work/comb-err.txt" \
    || { echo "calibrate --array combined failed:"; cat "$work/comb-err.txt"; exit 1; }
cat "$work/comb.txt"
grep -q "^combined spectrum: 2 of 2 data sets .*injected infill normalisation 1.05" \
    "$work/comb.txt" || { echo "FAIL: combined: not every run used"; fail=1; }
grep -Eq "^combined spectrum infill relative normalisation +2 +[-+][0-9.]+ \+- +[0-9.]+ " \
    "$work/comb.txt" || { echo "FAIL: combined: no statistics row for the normalisation"; fail=1; }
[[ -s "$work/comb/pulls_combined.md" ]] || { echo "FAIL: no pulls_combined.md"; fail=1; }
exit $fail
