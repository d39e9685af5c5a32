#!/usr/bin/env bash
# Writes every kind of output file once, small and fast, for the checks of
# the documentation, the JSON summary and the report page: a one-year data
# tree, the analysis of both arrays with every step, the pictures and the
# report. Usage: small-run.sh BUILD-FOLDER WORK-FOLDER
#   WORK/data               the data tree (morvex-simulate)
#   WORK/output-<array>     the output folders (morvex-analysis, pictures,
#                           report)
#   WORK/output-empty       an empty event list (no data for any step)
#   WORK/output-shard       one share of the pseudo-experiments (--shard)
#   WORK/logs               the logs, named as scripts/demo names them
set -euo pipefail
build=$1
work=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work/logs"

"$build/morvex-simulate" --output "$work/data" --years 1 --events 30000 \
    --infill-events 6000 --seed 3 > "$work/logs/simulate.log"
for array in regular infill; do
  status=0
  "$build/morvex-analysis" --data "$work/data" --output "$work/output-$array" \
      --array "$array" $([[ $array == regular ]] && echo --use-c) --pseudo 2 \
      --seed 3 > "$work/logs/analysis-$array.log" \
      2> "$work/logs/analysis-$array.err" || status=$?
  # 3 = a step without data or with a failed fit: the files are written
  # all the same, which is what the checks need.
  if [[ $status != 0 && $status != 3 ]]; then
    echo "small-run: morvex-analysis ($array) exit status $status" >&2
    cat "$work/logs/analysis-$array.err" >&2
    exit 1
  fi
  # Before the pictures: the summary lists exactly the files of the folder.
  python3 - "$work/output-$array" << 'EOF'
import json, os, sys
d = sys.argv[1]
with open(os.path.join(d, "summary_run1.json"), encoding="utf-8") as f:
    listed = {os.path.basename(p) for p in json.load(f)["output_files"]}
present = set(os.listdir(d))
if listed != present:
    sys.exit("small-run: the summary's file list differs from the folder: "
             f"{sorted(listed ^ present)}")
EOF
  "$src/scripts/plot-results" "$work/output-$array" 1 \
      --truth "$work/data/truth.txt" > /dev/null
  if [[ -x "$src/scripts/make-report" ]]; then
    "$src/scripts/make-report" "$work/output-$array" 1 > /dev/null
  fi
done
# An empty event list: every step without data, exit status 3, the
# summaries and the report all the same.
printf '' | bzip2 > "$work/data/eventlists/events_empty.bz2"
status=0
"$build/morvex-analysis" --data "$work/data" --output "$work/output-empty" \
    --list events_empty --pseudo 2 --seed 3 -q > "$work/empty.log" 2>&1 ||
  status=$?
rm "$work/data/eventlists/events_empty.bz2"  # not part of the data tree
if [[ $status != 3 ]]; then
  echo "small-run: morvex-analysis (empty list) exit status $status" >&2
  cat "$work/empty.log" >&2
  exit 1
fi
if [[ -x "$src/scripts/make-report" ]]; then
  "$src/scripts/make-report" "$work/output-empty" 1 > /dev/null
fi
# One share of the pseudo-experiments, as a batch job writes it.
"$build/morvex-analysis" --data "$work/data" --output "$work/output-shard" \
    --shard 1/2 --pseudo 2 --seed 3 -q > "$work/shard.log" 2>&1
echo "small-run: outputs in $work"
