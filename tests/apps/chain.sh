# The chain's guards around a run, end to end: merges refuse the partial
# files of another run or an edited one (exit 2, the file and the field
# named); a shard killed before its end is replaced by its re-run; one run
# per output folder; the outputs of an earlier run with the same run id go
# at the start; an interrupted run removes its scratch folder and leaves no
# summary beside tables that are not its own.
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-chain-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/morvex-simulate" --output "$work/data" --years 1 --events 6000 \
    --infill-events 500 --seed 11 > "$work/simulate.log" || exit 1
fail=0
analysis() { "$build/morvex-analysis" --data "$work/data" --steps spectrum --pseudo 4 -q "$@"; }

# Shards of this run, and shards of others.
for k in 1 2; do
  analysis --output "$work/parts" --seed 3 --shard $k/2 > /dev/null 2>&1 || { echo "FAIL: shard $k/2"; fail=1; }
done
analysis --output "$work/seed4" --seed 4 --shard 2/2 > /dev/null 2>&1
analysis --output "$work/infill" --seed 3 --array infill --shard 2/2 > /dev/null 2>&1
analysis --output "$work/window" --seed 3 --utc-end 1190000000 --shard 2/2 > /dev/null 2>&1
analysis --output "$work/usec" --seed 3 --use-c --shard 2/2 > /dev/null 2>&1
cp -r "$work/data" "$work/data2"
printf '\n' >> "$work/data2/weather/utctprh.dat"
"$build/morvex-analysis" --data "$work/data2" --steps spectrum --pseudo 4 -q \
    --output "$work/tree" --seed 3 --shard 2/2 > /dev/null 2>&1
part=$work/parts/pseudo_run1_2of2.txt
edit() {  # edit NAME SED-EXPRESSION: an edited copy of the second shard
  mkdir -p "$work/$1"; sed -e "$2" "$part" > "$work/$1/pseudo_run1_2of2.txt"
}
edit nan '$!{/^[0-9]/s/ [0-9.e-]*$/ nan/}'
edit big '$!{/^[0-9]/s/ [0-9.e-]*$/ 1e300/}'
edit negative '$!{/^[0-9]/s/ [0-9.e-]*$/ -5/}'
edit flags '/^[0-9]/s/^\([0-9]*\) [01] [01] /\1 0 0 /'
edit garbled '/^[0-9]/s/^\([0-9]*\) [01] [01] [0-9]*/\1 1 1 x/'
edit cut '$d'
: > "$work/empty.txt"
refuse() {  # refuse TEXT FILE: the merge of shard 1 with FILE exits 2 naming FILE and TEXT
  analysis --output "$work/merged" --seed 3 --merge "$work/parts/pseudo_run1_1of2.txt" "$2" \
      > /dev/null 2> "$work/refuse.err"
  local rc=$?
  if [[ $rc -ne 2 ]] || ! grep -qF "$2" "$work/refuse.err" || ! grep -qF "$1" "$work/refuse.err"; then
    echo "FAIL: merge with $2 -> exit $rc, expected 2 with '$1':"; cat "$work/refuse.err"; fail=1
  fi
}
refuse "field seed" "$work/seed4/pseudo_run1_2of2.txt"
refuse "field array" "$work/infill/pseudo_run1_2of2.txt"
refuse "field utc_end" "$work/window/pseudo_run1_2of2.txt"
refuse "field use_c" "$work/usec/pseudo_run1_2of2.txt"
refuse "field data_sha256" "$work/tree/pseudo_run1_2of2.txt"
for e in nan big flags; do refuse "end record" "$work/$e/pseudo_run1_2of2.txt"; done
refuse "non-negative flux" "$work/negative/pseudo_run1_2of2.txt"
refuse "does not parse" "$work/garbled/pseudo_run1_2of2.txt"
refuse "no end record" "$work/cut/pseudo_run1_2of2.txt"
refuse "is empty" "$work/empty.txt"
analysis --output "$work/merged" --seed 3 --merge "$work/parts"/pseudo_run1_{1,2}of2.txt > /dev/null 2>&1 \
  || { echo "FAIL: the merge of this run's shards"; fail=1; }

# A shard killed before its end leaves an incomplete file; its re-run
# replaces it. A complete one is kept.
cp "$work/cut/pseudo_run1_2of2.txt" "$work/parts/pseudo_run1_2of2.txt"
analysis --output "$work/parts" --seed 3 --shard 2/2 > /dev/null 2> "$work/rerun.err" \
  || { echo "FAIL: the re-run of a killed shard:"; cat "$work/rerun.err"; fail=1; }
cmp -s "$part" "$work/parts/pseudo_run1_2of2.txt" || { echo "FAIL: the re-run did not replace the incomplete file"; fail=1; }
analysis --output "$work/parts" --seed 3 --shard 2/2 > /dev/null 2>&1
[[ $? -eq 2 ]] || { echo "FAIL: a complete partial file was not kept"; fail=1; }

# With standard error not a terminal, the progress of the
# pseudo-experiments is only its finished line.
analysis --output "$work/progress" --seed 3 --jobs 2 > /dev/null 2> "$work/progress.err"
sed -i 's/^morvex-analysis:.*//' "$work/progress.err"
if [[ $(grep -c "pseudo-experiments" "$work/progress.err") -ne 1 ]] ||
   ! grep -q "pseudo-experiments: 4/4 done in" "$work/progress.err"; then
  echo "FAIL: the progress without a terminal:"; grep "pseudo" "$work/progress.err"; fail=1
fi

# One run per output folder: a folder held by another run is refused.
mkdir -p "$work/busy"
flock "$work/busy" sleep 3 &
holder=$!
sleep 0.5
analysis --output "$work/busy" > /dev/null 2> "$work/busy.err"
rc=$?
wait $holder
if [[ $rc -ne 2 ]] || ! grep -q "another run is writing into the output folder" "$work/busy.err"; then
  echo "FAIL: a second run into a busy folder -> exit $rc"; cat "$work/busy.err"; fail=1
fi

# The outputs of an earlier run with the same run id go at the start.
"$build/morvex-analysis" --data "$work/data" --output "$work/again" --pseudo 2 -q > /dev/null 2>&1
[[ -s "$work/again/efficiency_1_0.dat" ]] || { echo "FAIL: the first run wrote no efficiency file"; fail=1; }
analysis --output "$work/again" > /dev/null 2>&1
if [[ -e "$work/again/efficiency_1_0.dat" || -e "$work/again/weather_coeff_run1.dat" ]]; then
  echo "FAIL: the first run's files stayed beside the second run's summary"; fail=1
fi
python3 - "$work/again" << 'PY' || fail=1
import json, os, sys
d = sys.argv[1]
listed = {os.path.basename(f) for f in json.load(open(os.path.join(d, "summary_run1.json")))["output_files"]}
present = set(os.listdir(d))
if listed != present:
    print("FAIL: the summary lists", sorted(listed ^ present), "wrongly"); sys.exit(1)
PY

# An interrupted run: its scratch folder goes, and no summary is left
# beside its tables; the list of its files says it did not finish.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp "$build/morvex-analysis" --data "$work/data" --output "$work/killed" \
    --steps cic,efficiency,spectrum --pseudo 4000 --jobs 2 -q > /dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [[ -e "$work/killed/efficiency_1_0.dat" ]] && break; sleep 0.1; done
sleep 0.3
kill -TERM $pid; wait $pid
rc=$?
[[ $rc -eq 143 ]] || { echo "FAIL: the interrupted run ended with $rc"; fail=1; }
[[ -z "$(ls -A "$work/tmp")" ]] || { echo "FAIL: the scratch folder stayed: $(ls -R "$work/tmp")"; fail=1; }
[[ ! -e "$work/killed/summary_run1.txt" && -s "$work/killed/run1.incomplete" ]] \
  || { echo "FAIL: the interrupted run is not visibly incomplete: $(ls "$work/killed")"; fail=1; }
sleep 0.5
[[ -z "$(pgrep -P $$ -f morvex-analysis)" ]] || { echo "FAIL: workers of the interrupted run live on"; fail=1; }

[[ $fail -eq 0 ]] && echo "ok: merges refuse other runs and edited files; a killed shard's re-run replaces its file; one run per folder; stale outputs removed; an interrupted run cleans its scratch"
exit $fail
