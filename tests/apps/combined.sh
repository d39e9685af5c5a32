#!/usr/bin/env bash
# The combined spectrum of both arrays: its refusals (exit 2 before any work
# without both arrays' data, the simulator's --infill-norm without
# --common-flux), and its closure on trees that draw both arrays from one
# flux: with the infill normalisation injected at 1 and at 1.05 (same seed),
# the joint fit gives back the normalisation and the flux within their
# errors, and the difference of the two normalisations is the 5 % put in.
# Usage: combined.sh BUILD-FOLDER
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-combined-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "combined: $*" >&2; exit 1; }

# --- refusals ----------------------------------------------------------------
status=0
"$build/morvex-simulate" --output "$work/x" --infill-norm 1.05 \
    > /dev/null 2> "$work/err" || status=$?
[[ $status -eq 2 ]] || fail "--infill-norm without --common-flux: status $status"
grep -q -- '--infill-norm needs --common-flux' "$work/err" ||
  fail "no reason for the refused --infill-norm: $(cat "$work/err")"

for norm in 1 1.05; do
  "$build/morvex-simulate" --output "$work/data$norm" --years 1 --events 100000 \
      --seed 7 --common-flux --infill-norm $norm > "$work/simulate$norm.log" 2>&1
done
grep -q '^combined.infill_norm = 1.05$' "$work/data1.05/truth.txt" ||
  fail "truth.txt has no injected infill normalisation"
grep -q '^combined.spectrum.p5 = ' "$work/data1/truth.txt" ||
  fail "truth.txt has no common flux"

# A tree with one array's archives only, and a missing event list.
mkdir "$work/half"
for d in eventlists weather badperiods hexagons; do
  ln -s "$work/data1/$d" "$work/half/$d"
done
expect_refusal() {  # expect_refusal TEXT ARGS...
  local text=$1; shift
  local rc=0
  "$build/morvex-analysis" --output "$work/refused" -q "$@" \
      > "$work/out" 2> "$work/err" || rc=$?
  [[ $rc -eq 2 ]] || fail "$* : status $rc, not 2"
  grep -q -- "$text" "$work/err" || fail "$* : no '$text' in: $(cat "$work/err")"
  [[ ! -e "$work/refused/summary_run1.txt" ]] || fail "$* : a summary was written"
}
expect_refusal "needs both arrays' data: data folder .* has no hexagons_infill/" \
    --data "$work/half" --steps combined
expect_refusal "has no eventlists/missing.bz2" \
    --data "$work/data1" --list missing --steps combined
expect_refusal "combined-infill-emin: Value -1 not in range" \
    --data "$work/data1" --steps combined --combined-infill-emin -1

# --- closure -----------------------------------------------------------------
# The energies of the reader's built-in curve (the injected one), so that the
# fit sees the flux as simulated.
for norm in 1 1.05; do
  "$build/morvex-analysis" --data "$work/data$norm" --output "$work/out$norm" \
      --array regular --steps combined --pseudo 20 --seed 7 --jobs 2 -q \
      > "$work/analysis$norm.log" 2> "$work/analysis$norm.err" ||
    fail "norm $norm: morvex-analysis exit status $?: $(cat "$work/analysis$norm.err")"
done
# The JSON summary: valid against the schema, with the joint fit's seven
# named parameters and the step's rows.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python3 "$source_dir/tests/docs/validate-summary.py" "$source_dir/docs/summary.schema.json" \
    "$work/out1.05/summary_run1.json" > "$work/validate.log" 2>&1 ||
  fail "the summary does not follow the schema: $(cat "$work/validate.log")"
python3 - "$work/out1.05/summary_run1.json" <<'PY' || fail "JSON summary"
import json, sys
s = json.load(open(sys.argv[1]))
fit = [f for f in s["fits"] if f["name"] == "combined spectrum"]
assert len(fit) == 1 and fit[0]["step"] == "combined", fit
names = fit[0]["parameters"]
assert names == ["J0", "gamma2", "delta_gamma", "E_s", "E_a", "gamma1",
                 "infill_norm"], names
rows = {q["name"]: q for q in s["quantities"] if q["step"] == "combined"}
norm = rows["combined spectrum infill relative normalisation"]
assert norm["injected"] == 1.05 and norm["pull"] is not None, norm
assert [t["name"] for t in s["steps"] if t["name"] == "combined"], s["steps"]
PY
summary="$work/out1.05/summary_run1.txt"
cat "$summary"
[[ $(wc -l < "$work/out1/combined_spectrum_1.dat") -eq 40 ]] ||
  fail "combined_spectrum_1.dat does not hold the 40 bins of both arrays"
[[ $(wc -l < "$work/out1/combined_spectrum_1.param") -eq 301 ]] ||
  fail "combined_spectrum_1.param does not hold 301 grid lines"

# Rows: name ... recovered uncertainty injected pull status unit.
field() {  # field SUMMARY PATTERN N-FROM-END
  local row
  row=$(grep -m 1 -E "$2" "$1") || fail "no row matching '$2' in $1"
  awk -v row="$row" -v k="$3" 'BEGIN { n = split(row, f, " "); print f[n - k] }'
}
for norm in 1 1.05; do
  s="$work/out$norm/summary_run1.txt"
  # The normalisation and the index below the break, which so small a tree
  # measures well (its few events above 30 EeV leave the suppression's
  # shape loose).
  for row in '^combined spectrum infill relative normalisation ' \
             '^combined spectrum gamma1 '; do
    pull=$(field "$s" "$row" 2)
    [[ $(field "$s" "$row" 1) =~ ^(ok|SUSPECT)$ ]] ||
      fail "norm $norm: $row neither ok nor SUSPECT"
    awk -v p="$pull" 'BEGIN { exit !(p == p + 0 && p < 3 && p > -3) }' ||
      fail "norm $norm: $row pull $pull beyond 3"
  done
done
# The 5 % offset: the trees share their regular events and the first infill
# events, so the difference of the two normalisations has a far smaller
# spread than either one's error.
n1=$(field "$work/out1/summary_run1.txt" '^combined spectrum infill relative normalisation ' 5)
n105=$(field "$summary" '^combined spectrum infill relative normalisation ' 5)
awk -v a="$n1" -v b="$n105" 'BEGIN { d = b - a; exit !(d > 0.035 && d < 0.065) }' ||
  fail "normalisations $n1 (injected 1) and $n105 (1.05): not 5 % apart"

# A fit range from 0.6 EeV: the three infill bins below it (lower edges
# 0.32, 0.40, 0.50 EeV) stay in the table, marked 0 in the last column, and
# leave the fit; the other bins keep their mark.
"$build/morvex-analysis" --data "$work/data1" --output "$work/outcut" \
    --array regular --steps combined --pseudo 20 --seed 7 --jobs 2 -q \
    --combined-infill-emin 0.6 > "$work/cut.log" 2> "$work/cut.err" ||
  fail "--combined-infill-emin 0.6: exit status $?: $(cat "$work/cut.err")"
marks() { awk '$2 == 0 { printf "%s", $8 }' "$1"; }  # infill rows (array 0)
full=$(marks "$work/out1/combined_spectrum_1.dat")
cut=$(marks "$work/outcut/combined_spectrum_1.dat")
[[ ${#cut} -eq 20 && $cut == 000${full:3} && ${full:0:3} == 111 ]] ||
  fail "infill fit marks with the range from 0.6 EeV: $cut (all bins: $full)"
used() { field "$1" '^combined infill points in the fit ' 5; }
[[ $(used "$work/outcut/summary_run1.txt") -eq \
   $(($(used "$work/out1/summary_run1.txt") - 3)) ]] ||
  fail "the infill points in the fit do not drop by the three bins below 0.6 EeV"
echo "combined: normalisations $n1 and $n105 for 1 and 1.05 injected"
