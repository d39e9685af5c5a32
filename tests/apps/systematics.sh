# The systematics step in one chain run: its table, the systematic column of
# the text summary and of the JSON rows, and a nominal that is the spectrum
# step's own result.
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-systematics-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/morvex-simulate" --output "$work/data" --years 1 --events 60000 \
    --infill-events 500 --seed 5 > "$work/simulate.log" || exit 1
"$build/morvex-analysis" --data "$work/data" --output "$work/out" \
    --steps cic,efficiency,spectrum,systematics --pseudo 4 \
    --syst-energy-scale 0.1 --syst-attenuation 1 --syst-efficiency 1 \
    --syst-exposure 0.05 --syst-objective bin-centre,poisson \
    > "$work/run.log" 2> "$work/run.err"
rc=$?
# The library's info lines of the variations are dropped, and so are their
# counts: no "... repeated" line of theirs follows the step's own lines.
leaked=$(grep -c 'EnergySpectrum::.*repeated' "$work/run.log")
if [ "$leaked" != 0 ]; then
  echo "FAIL: the dropped info lines of the variations left $leaked repeat count(s)"
  exit 1
fi
# The JSON summary with the step's object and columns, against the schema.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python3 "$source_dir/tests/docs/validate-summary.py" "$source_dir/docs/summary.schema.json" \
    "$work/out/summary_run1.json" > "$work/validate.log" 2>&1 ||
  { echo "FAIL: the summary does not follow the schema"; cat "$work/validate.log"; exit 1; }
python3 - "$work/out" "$rc" <<'PY'
import json, math, sys
out, rc = sys.argv[1], int(sys.argv[2])
fail = []
s = json.load(open(out + "/summary_run1.json"))
steps = {st["name"]: st for st in s["steps"]}
if steps.get("systematics", {}).get("run") is not True:
    fail.append("the systematics step did not run: %s" % steps.get("systematics"))
elif steps["systematics"]["status"] not in ("ok", "SUSPECT"):
    fail.append("systematics step %s" % steps["systematics"])
if rc != s["exit_status"]:
    fail.append("exit %d, summary says %d" % (rc, s["exit_status"]))
rows = {q["name"]: q for q in s["quantities"]}
table = {}
for line in open(out + "/systematics_run1.dat"):
    if not line.startswith("#"):
        f = line.split()
        table[f[0]] = [float(x) for x in f[1:]]
    elif line.startswith("# columns:"):
        columns = line.split()[2:]
for k, cols in table.items():
    if len(cols) + 1 != len(columns):
        fail.append("%s: %d columns, header names %d" % (k, len(cols) + 1, len(columns)))
for want in ("energy_scale+", "energy_scale-", "attenuation_curve_1+", "efficiency_1-",
             "exposure+", "objective_bin-centre+", "objective_poisson+"):
    if want not in columns:
        fail.append("no column " + want)
names = s["systematics"]["names"]
for j in range(6):
    name = names[j]
    row = rows[name]
    nominal = table["unfolded.p%d" % j][1]
    if abs(nominal - row["value"]) > 1e-5 * abs(row["value"]):
        fail.append("%s: nominal %g, spectrum step %g" % (name, nominal, row["value"]))
    if "systematic_up" not in row or row["systematic_up"] < 0 or row["systematic_down"] < 0:
        fail.append("%s: no systematic uncertainty" % name)
# The exposure moves every flux by 1/(1 +- 0.05).
e = columns.index("exposure+") - 1
for k, cols in table.items():
    if k.startswith("flux.") and cols[1] > 0:
        ratio = 1 + cols[e] / cols[1]
        if abs(ratio - 1 / 1.05) > 0.01:
            fail.append("%s: exposure + moves the flux by %g" % (k, ratio))
text = open(out + "/summary_run1.txt").read()
if " systematic " not in text.split("\n\n")[1] or "systematic sources" not in text:
    fail.append("the text summary has no systematic column or sources")
for f in fail:
    print("FAIL:", f)
sys.exit(1 if fail else 0)
PY
