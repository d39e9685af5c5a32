#!/usr/bin/env bash
# Closure test of the analysis chain: simulate a small data tree with known
# truth, analyse it, and check that the attenuation-curve coefficients, the
# spectral index above the break (raw against the folded truth, unfolded
# against the injected one) and the unfolded flux come back within a few of
# their uncertainties, with status ok and exit status 0. Usage: closure.sh BUILD-FOLDER
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-closure-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/morvex-simulate" --output "$work/data" --years 1 --events 60000 \
    --infill-events 5000 --seed 7 > "$work/simulate.log"
# The energies come from the built-in curve, the injected one: the fitted
# curve of so small a tree has its last point near 49 degrees and its cubic
# extrapolation beyond it moves the inclined energies far from the injected
# ones (the fitted curve's energies are checked in fitted-energies.sh).
"$build/morvex-analysis" --data "$work/data" --output "$work/out" --array regular \
    --steps cic,spectrum --use-c --cic-min-size 10 --pseudo 20 --seed 7 \
    --energy-curve built-in \
    > "$work/analysis.log" 2> "$work/analysis.err" ||
  { echo "closure: morvex-analysis exit status $?" >&2; cat "$work/analysis.err" >&2; exit 1; }

summary="$work/out/summary_run1.txt"
cat "$summary"
# Rows: name ... recovered uncertainty injected pull status unit; the pull is
# the field before the status, which must be ok (a unit holds no blank).
check() {  # check PATTERN MAX-PULL
  local row
  row=$(grep -m 1 -E "$1" "$summary")
  [[ -n "$row" ]] || { echo "closure: no row matching '$1'" >&2; exit 1; }
  awk -v max="$2" -v row="$row" 'BEGIN {
    n = split(row, f, " "); pull = f[n - 2];
    if (f[n - 1] != "ok" || pull == "-" || pull != pull + 0 || pull > max || pull < -max) {
      print "closure: pull out of range: " row > "/dev/stderr"; exit 1 } }'
}
check '^attenuation curve a ' 4
check '^attenuation curve b ' 4
check '^attenuation curve c ' 4
check '^raw spectrum gamma2 ' 4
check '^unfolded spectrum gamma2 ' 4
check '^unfolded flux at 4.47 EeV' 4
check '^unfolded flux at 11.2 EeV' 4
echo "closure: recovered within 4 sigma"
# Every number of the log says what it is: no line of numbers alone.
if grep -Eq $'^(\t| -- info - [^>]*---> )[-+0-9.e ]+$' "$work/analysis.log"; then
  echo "closure: unlabelled numbers in the log:" >&2
  grep -E $'^(\t| -- info - [^>]*---> )[-+0-9.e ]+$' "$work/analysis.log" >&2; exit 1
fi
