#!/usr/bin/env bash
# Closure with a zenith cut below the array's largest angle: the exposure
# covers the selected range (pi sin^2 of the cut), so the unfolded flux comes
# back on the injected one. Usage: closure-cut.sh BUILD-FOLDER
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-closure-cut-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/morvex-simulate" --output "$work/data" --years 1 --events 60000 \
    --infill-events 2000 --seed 7 > "$work/simulate.log"
"$build/morvex-analysis" --data "$work/data" --output "$work/out" --array regular \
    --steps efficiency,spectrum --theta-cut 40 --pseudo 6 --seed 7 \
    > "$work/analysis.log" 2> "$work/analysis.err" ||
  { echo "closure-cut: morvex-analysis exit status $?" >&2; tail -n 5 "$work/analysis.err" >&2; exit 1; }

summary="$work/out/summary_run1.txt"
grep -E '^(exposure|unfolded flux|selected)' "$summary"
grep -q 'zenith cut 40 deg' "$summary" || { echo "closure-cut: the cut is not in the summary" >&2; exit 1; }
# The exposure against the injected one scaled to the cut: within 1 %. The
# row must be there.
awk '/^exposure / { found = 1; r = $4 > 0 ? $2 / $4 : 0; if (r < 0.99 || r > 1.01) {
       print "closure-cut: exposure " $2 " against " $4 > "/dev/stderr"; exit 1 } }
     END { if (!found) { print "closure-cut: no exposure row" > "/dev/stderr"; exit 1 } }' \
    "$summary"
# The unfolded flux below the suppression within 4 of its uncertainties; the
# pull is the field before the status, which must be ok or SUSPECT (on this
# small tree the six-parameter fit with the cut has a second minimum within
# 1 of the best, which the summary says; the flux does not depend on it).
for bin in 4.47 11.2; do
  awk -v bin="$bin" '$1 == "unfolded" && $2 == "flux" && $4 == bin {
      n = NF; pull = $(n - 2); found = 1;
      if (($(n - 1) != "ok" && $(n - 1) != "SUSPECT") || pull == "-" || pull > 4 || pull < -4) {
        print "closure-cut: " $0 > "/dev/stderr"; exit 1 } }
    END { if (!found) { print "closure-cut: no flux row at " bin > "/dev/stderr"; exit 1 } }' "$summary"
done
echo "closure-cut: exposure and flux recovered with a 40 degree cut"
