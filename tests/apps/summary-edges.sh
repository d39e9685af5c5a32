#!/usr/bin/env bash
# The summary's numbers at the edges of the chain, on one small simulated
# tree: (1) the fitted attenuation curve sets the energies (the spectrum's
# event count equals that of a direct EnergyTagger call with the fitted
# coefficients, when the Python module is built); (2) the flux truth is the
# model's average over each energy bin; (3) with the weather corrections the
# weather coefficients are compared with the residual expected (0), never
# with the uncorrected injected values; (4) a 2-day window gives SUSPECT
# fits, with their reasons, and exit status 0; (5) a regular-array run needs
# no infill files, and the default number of pseudo-experiments draws no
# warning. Usage: summary-edges.sh BUILD-FOLDER
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-edges-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "summary-edges: $*" >&2; fail=1; }

"$build/morvex-simulate" --output "$work/data" --years 0.2 --events 20000 \
    --infill-events 2000 --seed 5 > "$work/simulate.log"
ana() {  # ana OUT [ARGS...]: exit status in $rc
  local out=$1; shift
  rc=0
  "$build/morvex-analysis" --data "$work/data" --output "$work/$out" -q \
      --jobs "${jobs:-2}" --seed 5 "$@" > "$work/$out.log" 2>&1 || rc=$?
}

# (1) and (2): energies from the fitted curve (also in shards), flux truth
# averaged over bins.
ana fitted --steps cic,spectrum --pseudo 2 --cic-min-size 5
[[ $rc == 0 ]] || bad "fitted run: exit status $rc"
python3 - "$work/fitted/summary_run1.json" "$work/data/truth.txt" <<'PY' || fail=1
import json, math, sys
s = json.load(open(sys.argv[1]))
truth = dict(l.split(" = ") for l in open(sys.argv[2]) if " = " in l)
curve = s["run"]["energy_curve"]
assert curve["source"] == "fitted", curve
assert s["provenance"]["energy_curve"] == curve
fits = {f["name"]: f for f in s["fits"]}
assert curve["a"] != 1.08 and curve["c"] == 0.0 and not curve["c_fitted"], curve
p = [float(truth["regular.spectrum.p%d" % k]) for k in range(6)]
def model(e):
    j0, g2, dg, es, ea, g1 = p
    if e <= ea:
        return j0 * (e / ea) ** -g1
    return j0 * (e / ea) ** -g2 * (1 + (ea / es) ** dg) / (1 + (e / es) ** dg)
def average(lo, hi, n=20000):  # Simpson's rule in E
    h = (hi - lo) / n
    s = model(lo) + model(hi)
    s += sum((4 if k % 2 else 2) * model(lo + k * h) for k in range(1, n))
    return s * h / 3 / (hi - lo)
rows = {q["name"]: q for q in s["quantities"]}
for b, name in ((2, "4.47"), (6, "11.2"), (11, "35.5"), (16, "112")):
    lo, hi = 10 ** (0.5 + 0.1 * (b - 1)), 10 ** (0.5 + 0.1 * b)
    row = rows["unfolded flux at %s EeV" % name]
    ref = average(lo, hi)
    # 2e-6: the analysis's 512-node midpoint rule in ln E against Simpson
    if abs(row["injected"] / ref - 1) > 2e-6:
        sys.exit("flux at %s EeV: injected %r, bin average %r, centre %r" %
                 (name, row["injected"], ref, model(math.sqrt(lo * hi))))
PY
# The count of events in the full-efficiency range from a direct tagger call.
# The interpreter the module was built for (it needs numpy).
py=
for candidate in /usr/bin/python3 python3; do
  if PYTHONPATH="$build/python" "$candidate" -c 'import morvextools' 2> /dev/null; then
    py=$candidate
    break
  fi
done
if [[ -n $py ]]; then
  PYTHONPATH="$build/python" "$py" - "$work/fitted/summary_run1.json" "$work/data" > /dev/null <<'PY' || fail=1
import json, sys
import morvextools as mt
s = json.load(open(sys.argv[1]))
curve = s["run"]["energy_curve"]
counted = [q for q in s["quantities"]
           if q["name"] == "events in the full-efficiency range"][0]["value"]
mt.use_data_tree(sys.argv[2])
run = s["run"]
events = mt.read_events("events_regular", array=mt.kRegular,
                        utc_start=run["utc_start"], utc_end=run["utc_end"])
spectrum = mt.EnergySpectrum(mt.kRegular)
emin, emax = spectrum.EMin[mt.kRegular], spectrum.EMax[mt.kRegular]
def in_range(tagger):
    tagger.SRefToEnergy(events)
    e = events["Energy"]
    return int(((e >= emin) & (e <= emax)).sum())
fitted = mt.EnergyTagger(mt.kRegular)
fitted.A, fitted.B, fitted.C = curve["a"], curve["b"], curve["c"]
n_fitted = in_range(fitted)
n_builtin = in_range(mt.EnergyTagger(mt.kRegular))
if n_fitted != counted or n_builtin == counted:
    sys.exit("events in range: summary %d, fitted curve %d, built-in %d"
             % (counted, n_fitted, n_builtin))
PY
else
  echo "summary-edges: no importable Python module in $build/python: the tagger check is skipped"
fi

# Shards make the same fitted curve: their merge gives the one-process
# spectrum, byte for byte.
jobs=1 ana one --steps cic,spectrum --pseudo 4 --cic-min-size 5
[[ $rc == 0 ]] || bad "one-process run: exit status $rc"
for k in 1 2; do
  ana parts --steps cic,spectrum --pseudo 4 --cic-min-size 5 --shard $k/2
  [[ $rc == 0 ]] || bad "shard $k/2: exit status $rc"
done
ana merged --steps cic,spectrum --pseudo 4 --cic-min-size 5 \
    --merge "$work/parts/pseudo_run1_1of2.txt" "$work/parts/pseudo_run1_2of2.txt"
[[ $rc == 0 ]] || bad "merge of the shards: exit status $rc"
cmp -s "$work/one/energy_spectrum_1.dat" "$work/merged/energy_spectrum_1.dat" ||
  bad "the merged shards' spectrum differs from the one-process run's"

# --use-c only frees c in the curve's fit: the built-in energies stay.
count() { grep -E '^events in the full-efficiency range ' "$work/$1/summary_run1.txt" | awk '{print $(NF-5)}'; }
ana builtin-c --steps spectrum --pseudo 2 --use-c --energy-curve built-in
ana builtin --steps spectrum --pseudo 2
[[ -n "$(count builtin)" && "$(count builtin-c)" == "$(count builtin)" ]] ||
  bad "--use-c changed the built-in energies: $(count builtin-c) against $(count builtin) events"
grep -q '^energies from the built-in attenuation curve: a = 1.08, b = -1.26, c = -0.69' \
    "$work/builtin-c/summary_run1.txt" || bad "the built-in curve is not named with its terms"
ana refused --steps spectrum --energy-curve fitted
[[ $rc == 2 ]] || bad "--energy-curve fitted without the cic step: exit status $rc, expected 2"

# (3) The weather fit on corrected sizes: residual 0 as the truth.
ana weather --steps weather --weather-corrections
[[ $rc == 0 ]] || bad "weather run: exit status $rc"
python3 - "$work/weather/summary_run1.json" <<'PY' || fail=1
import json, sys
s = json.load(open(sys.argv[1]))
rows = [q for q in s["quantities"] if q["step"] == "weather"]
assert rows
for q in rows:
    if q["injected"] != 0 or "residual" not in q.get("injected_note", ""):
        sys.exit("weather row not against the residual: %r" % q)
PY
grep -q '^injected:' "$work/weather/summary_run1.txt" ||
  bad "no 'injected:' notes in the weather summary"

# (4) A 2-day window: suspect fits, their reasons, exit status 0.
start=$(awk -F' = ' '$1 == "utc_start" {print $2}' "$work/data/truth.txt")
ana twodays --steps efficiency,spectrum --pseudo 2 --utc-end $((start + 2 * 86400))
[[ $rc == 0 ]] || bad "2-day window: exit status $rc, expected 0 with SUSPECT fits"
grep -Eq '^  [a-z ]+: SUSPECT: ' "$work/twodays/summary_run1.txt" ||
  bad "2-day window: no SUSPECT fit with its reason in the text summary"
grep -Eq '^  spectrum +SUSPECT ' "$work/twodays/summary_run1.txt" ||
  bad "2-day window: the spectrum step is not SUSPECT"
python3 - "$work/twodays/summary_run1.json" <<'PY' || fail=1
import json, sys
s = json.load(open(sys.argv[1]))
suspect = [f for f in s["fits"] if f["status"] == "SUSPECT"]
assert suspect and all(f["suspect_reasons"] for f in suspect), s["fits"]
assert s["exit_status"] == 0 and not s["failed_steps"], s["failed_steps"]
assert any(q["status"] == "SUSPECT" for q in s["quantities"])
PY

# (5) Regular array without any infill file, default pseudo-experiments.
mv "$work/data/hexagons_infill" "$work/hexagons_infill.away"
for f in "$work"/data/badperiods/*; do
  grep -qi infill <<< "$(basename "$f")" && mv "$f" "$work/"
done
ana regular --steps spectrum
[[ $rc == 0 ]] || { bad "regular-only tree: exit status $rc"; cat "$work/regular.log" >&2; }
if grep -q 'pseudo-experiment(s)' "$work/regular/summary_run1.txt" 2>/dev/null; then
  bad "the default number of pseudo-experiments draws the warning"
fi
grep -q '^50 pseudo-experiments' "$work/regular/summary_run1.txt" 2>/dev/null ||
  bad "the default run did not make 50 pseudo-experiments"

[[ $fail == 0 ]] && echo "summary-edges: all cases pass"
exit $fail
