#!/usr/bin/env bash
# morvex-analysis --sampler: each sampler gives byte-identical spectrum
# files with one worker and with three, the summary and its JSON name the
# sampler that ran (binned by default), and an unknown name is refused with
# exit status 2. Usage: sampler.sh BUILD-FOLDER
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-sampler-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/morvex-simulate" --output "$work/data" --years 0.5 --events 4000 \
    --infill-events 300 --seed 5 > /dev/null 2>&1 || { echo "FAIL: simulate"; exit 1; }
run() {  # run NAME ARGS...
  local name=$1; shift
  "$build/morvex-analysis" --data "$work/data" --output "$work/$name" \
      --steps spectrum --pseudo 6 --seed 2 -q "$@" > "$work/$name.log" 2>&1
}
fail=0
for sampler in accept-reject envelope binned; do
  run "$sampler-1" --sampler "$sampler" --jobs 1 || { echo "FAIL: $sampler, one job"; cat "$work/$sampler-1.log"; fail=1; }
  run "$sampler-3" --sampler "$sampler" --jobs 3 || { echo "FAIL: $sampler, three jobs"; fail=1; }
  for f in energy_spectrum_1.dat energy_spectrum_1.param; do
    cmp -s "$work/$sampler-1/$f" "$work/$sampler-3/$f" \
        || { echo "FAIL: $sampler: $f differs between one and three jobs"; fail=1; }
  done
  grep -q "pseudo-experiments, Poisson sample size, $sampler sampler$" "$work/$sampler-1/summary_run1.txt" \
      || { echo "FAIL: the summary does not name the $sampler sampler"; fail=1; }
  grep -q "\"EnergySpectrum::Sampler\": *\"$sampler\"" "$work/$sampler-1/summary_run1.json" \
      || { echo "FAIL: the provenance does not name the $sampler sampler"; fail=1; }
done
# The samplers draw differently: their errors are not the same numbers.
cmp -s "$work/accept-reject-1/energy_spectrum_1.dat" "$work/binned-1/energy_spectrum_1.dat" \
    && { echo "FAIL: accept-reject and binned gave identical files"; fail=1; }
run default --jobs 1
cmp -s "$work/default/energy_spectrum_1.dat" "$work/binned-1/energy_spectrum_1.dat" \
    || { echo "FAIL: the default is not the binned sampler"; fail=1; }
run bad --sampler bogus
rc=$?
[[ $rc -eq 2 ]] && grep -q "sampler" "$work/bad.log" \
    || { echo "FAIL: an unknown sampler -> exit status $rc"; fail=1; }
[[ $fail -eq 0 ]] && echo "sampler: all checks passed"
exit $fail
