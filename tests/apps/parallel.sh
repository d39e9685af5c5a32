#!/usr/bin/env bash
# The pseudo-experiments give byte-identical output files however they are
# run: in one worker process, in three, or as three shards merged
# afterwards. The whole chain gives the same files and the same summary
# whether the weather fit and the rate study run after the spectrum (one
# job) or in a process of their own beside it (several jobs).
# Usage: parallel.sh BUILD-FOLDER
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-parallel-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/morvex-simulate" --output "$work/data" --years 1 --events 6000 \
    --infill-events 500 --seed 11 > "$work/simulate.log" || exit 1
run() {  # run NAME ARGS...: analysis into $work/NAME, exit status in $work/NAME.rc
  local name=$1; shift
  "$build/morvex-analysis" --data "$work/data" --output "$work/$name" \
      --steps ${steps:-spectrum} --pseudo 4 --seed 3 "$@" \
      > "$work/$name.log" 2> "$work/$name.err"
  echo $? > "$work/$name.rc"
}
fail=0
run jobs1 --jobs 1
run jobs3 --jobs 3
for k in 1 2 3; do
  run shards --shard $k/3 -q
  if [[ $(cat "$work/shards.rc") -ne 0 ]]; then
    echo "FAIL: shard $k/3 -> exit status $(cat "$work/shards.rc")"; cat "$work/shards.err"; fail=1
  fi
done
# A shard's partial file is created exclusively: a second run refuses it.
run again --output "$work/shards" --shard 1/3
[[ $(cat "$work/again.rc") -eq 2 ]] || { echo "FAIL: an existing partial file was overwritten"; fail=1; }
mv "$work/shards" "$work/parts"
run merged --merge "$work/parts"/pseudo_run1_{1,2,3}of3.txt
# Two of three parts do not make a run.
run partial --merge "$work/parts"/pseudo_run1_{1,2}of3.txt
if [[ $(cat "$work/partial.rc") -ne 2 ]] || ! grep -q "missing" "$work/partial.err"; then
  echo "FAIL: a merge with a part missing -> exit status $(cat "$work/partial.rc")"; fail=1
fi

# More shards than pseudo-experiments: the first of five holds none and
# says so.
run empty --shard 1/5
if [[ $(cat "$work/empty.rc") -ne 0 ]] ||
   ! grep -qx "no pseudo-experiments of 4 in this shard; .*pseudo_run1_1of5.txt records none" "$work/empty.log"; then
  echo "FAIL: an empty shard -> exit status $(cat "$work/empty.rc"):"; cat "$work/empty.log"; fail=1
fi
# The summary's workers are the processes that ran pseudo-experiments: none
# in a merge.
for c in jobs1:1 jobs3:3 merged:0; do
  w=$(python3 -c 'import json, sys; j = json.load(open(sys.argv[1])); print(j["run"]["workers"], j["provenance"]["workers"])' \
      "$work/${c%:*}/summary_run1.json")
  [[ $w == "${c#*:} ${c#*:}" ]] || { echo "FAIL: ${c%:*} reports workers $w"; fail=1; }
done

[[ -s "$work/jobs1/energy_spectrum_1.dat" ]] || { echo "FAIL: no spectrum written"; fail=1; }
for other in jobs3 merged; do
  if [[ $(cat "$work/$other.rc") -ne $(cat "$work/jobs1.rc") ]]; then
    echo "FAIL: exit status $(cat "$work/$other.rc") for $other, $(cat "$work/jobs1.rc") for jobs1"; fail=1
  fi
  # The JSON summary's provenance (command line, times, workers) differs by
  # design; every other file must be identical.
  if ! diff -r -x '*.json' "$work/jobs1" "$work/$other"; then
    echo "FAIL: the output files of $other differ from those of --jobs 1"; fail=1
  fi
done
# The whole chain: the weather fit and the rate study beside the spectrum.
steps="cic efficiency spectrum weather rate"
run chain1 --jobs 1
run chain2 --jobs 2
run chain3 --jobs 3
# Shards of the whole chain: they sort the events and take the fitted
# attenuation curve as the run does, so the merge gives the same files.
for k in 1 2; do run chainparts --shard $k/2 -q; done
run chainmerged --merge "$work/chainparts"/pseudo_run1_{1,2}of2.txt
unset steps
[[ -s "$work/chain1/weather_coeff_run1.dat" && -s "$work/chain1/rate_run1.dat" ]] \
    || { echo "FAIL: the chain wrote no weather or rate file"; fail=1; }
# The rate study's own efficiency extraction does not repeat the efficiency
# step's warning about bins without events.
for c in chain1 chain2; do
  n=$(grep -c "energy bins have no events" "$work/$c.err")
  [[ $n -eq 1 ]] || { echo "FAIL: $c warns $n times about bins without events"; fail=1; }
done
# The JSON summary without its provenance, the worker count and the output
# folder (each run has its own).
json() {
  python3 - "$1" << 'EOF'
import json, os, sys
j = json.load(open(sys.argv[1]))
del j["provenance"]
del j["run"]["workers"]
j["output_files"] = [os.path.basename(f) for f in j["output_files"]]
print(json.dumps(j, indent=1, sort_keys=True))
EOF
}
for other in chain2 chain3 chainmerged; do
  if [[ $(cat "$work/$other.rc") -ne $(cat "$work/chain1.rc") ]]; then
    echo "FAIL: exit status $(cat "$work/$other.rc") for $other, $(cat "$work/chain1.rc") for chain1"; fail=1
  fi
  if ! diff -r -x '*.json' "$work/chain1" "$work/$other"; then
    echo "FAIL: the output files of $other differ from those of the chain with --jobs 1"; fail=1
  fi
  if ! diff <(json "$work/chain1/summary_run1.json") <(json "$work/$other/summary_run1.json"); then
    echo "FAIL: the JSON summary of $other differs from that of the chain with --jobs 1"; fail=1
  fi
done

# A damaged event list ends the run with status 1 whether it is read here or
# in a process of its own beside the hexagon archives.
head -c 20000 "$work/data/eventlists/events_regular.bz2" \
    > "$work/data/eventlists/events_damaged.bz2"
for n in 1 3; do
  steps="cic spectrum weather" run damaged$n --jobs $n --list events_damaged
  if [[ $(cat "$work/damaged$n.rc") -ne 1 ]] ||
     ! grep -q "the event list could not be read" "$work/damaged$n.err"; then
    echo "FAIL: a damaged list with --jobs $n -> exit status $(cat "$work/damaged$n.rc")"
    cat "$work/damaged$n.err"; fail=1
  fi
done

[[ $fail -eq 0 ]] && echo "ok: --jobs 1, --jobs 3 and 3 shards + merge give identical files: $(ls "$work/jobs1" | tr "\n" " "); so does the whole chain with --jobs 1, 2 and 3; a damaged list ends with status 1"
exit $fail
