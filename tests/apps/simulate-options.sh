#!/usr/bin/env bash
# morvex-simulate refuses bad options with a message and exit status 2, and
# takes the injected model from a configuration file into truth.txt.
# Usage: simulate-options.sh BUILD-FOLDER
set -uo pipefail
build=$1
sim="$build/morvex-simulate"
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-simopt-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
expect() {  # expect TEXT ARGS...: exit status 2 and TEXT on standard error
  local text=$1; shift
  "$sim" --output "$work/none" "$@" > "$work/out.txt" 2> "$work/err.txt"
  local rc=$?
  if [[ $rc -ne 2 ]] || ! grep -q -- "$text" "$work/err.txt"; then
    echo "FAIL: morvex-simulate $* -> status $rc, stderr:"; cat "$work/err.txt"; fail=1
  else
    echo "ok: $* -> $(head -n 1 "$work/err.txt")"
  fi
}
expect "use --events" -n 100
expect "events" --events 0
expect "infill-events" --infill-events -3
expect "32-bit UTC" --start 1000
expect "32-bit UTC" --start 4294000000
expect "32-bit UTC" --start 4200000000 --years 12
expect "weather-strength" --weather-strength -1
expect "regular-cic" --regular-cic 1 2
expect "no-such-file.ini" --config "$work/no-such-file.ini"
printf 'evnets = 100\n' > "$work/misspelt.ini"
expect "evnets" --config "$work/misspelt.ini"
# A model that describes no detector.
expect "suppression energy E_s must be > 0" --regular-spectrum 2.65 3.1 -40 4.9 3.29
expect "break energy E_a must be > 0" --regular-spectrum 2.65 3.1 40 0 3.29
expect "flux must fall above the break" --regular-spectrum 2.65 -3 40 4.9 3.29
expect "index gamma1 below the break must be > 0" --regular-spectrum 2.65 3.1 40 4.9 -1
expect "infill-array spectral index gamma1 must be > 0" --infill-spectrum 0
expect "regular-array attenuation curve is -1.46 at 65.0 deg" --regular-cic 1.08 -1.26 20
expect "infill-array efficiency steepness p2 must be > 0" --infill-efficiency -0.11 0.18 -1
[[ -e "$work/none" ]] && { echo "FAIL: a refused run created its output folder"; fail=1; }

# A model written as a configuration file and read back.
small=(--years 0.1 --events 300 --infill-events 100 --seed 3)
"$sim" --write-config "$work/model.ini" --output "$work/data" "${small[@]}" \
    --weather-strength 2.5 --regular-cic 1.0 -1.2 -0.6 --infill-spectrum 3.1 \
    --regular-efficiency -0.9 1.7 9 --regular-spectrum 2.7 3 45 5 3.3 \
    || { echo "FAIL: --write-config"; fail=1; }
"$sim" --config "$work/model.ini" > "$work/sim.log" 2>&1 \
    || { echo "FAIL: --config"; cat "$work/sim.log"; fail=1; }
truth="$work/data/truth.txt"
want() {  # want KEY VALUE: truth.txt has KEY = VALUE
  if ! grep -qx "$1 = $2" "$truth"; then
    echo "FAIL: truth.txt lacks '$1 = $2'"; fail=1
  fi
}
want weather.strength 2.5
want regular.weather.alpha_rho0 -2
want infill.weather.alpha_rho0 -1
want regular.cic.a 1
want regular.cic.b -1.2
want regular.cic.c -0.6
want infill.spectrum.p1 3.1
want regular.spectrum.p3 45
want regular.spectrum.p5 3.3
want regular.efficiency.p1 1.7
want regular.events 300
grep -q "^-0.002375 -2 -0.825$" "$work/data/weather/WeatherCoeffs.dat" \
    || { echo "FAIL: WeatherCoeffs.dat not scaled"; fail=1; }
# The folded truth: 20 positive raw-flux bins at the lowest energies and the
# raw-fit parameters of each array.
for array in regular infill; do
  n=$(grep -c "^$array\.raw_flux\.bin[0-9]* = " "$truth")
  [[ $n -eq 20 ]] || { echo "FAIL: $array has $n raw_flux bins"; fail=1; }
  awk -v a="$array" '$1 == a ".raw_flux.bin1" && !($3 > 0) { exit 1 }' "$truth" \
      || { echo "FAIL: $array raw_flux.bin1 not positive"; fail=1; }
  grep -q "^$array\.raw_spectrum\.p1 = " "$truth" \
      || { echo "FAIL: $array has no raw_spectrum"; fail=1; }
done
# A model whose folded flux the raw-fit model cannot describe (a suppression
# of delta gamma 30 at 1 EeV, far below the break): its failed fit gives no
# raw_spectrum parameters.
"$sim" --output "$work/nofold" --years 0.1 --events 2000 --infill-events 100 --seed 3 \
    --regular-spectrum 2.65 30 1 4.9 3.29 \
    > /dev/null 2> "$work/nofold.err" || { echo "FAIL: a valid model was refused"; fail=1; }
if ! grep -q "fit of the folded regular-array spectrum failed" "$work/nofold.err" ||
   grep -q "^regular\.raw_spectrum\." "$work/nofold/truth.txt" ||
   ! grep -q "^infill\.raw_spectrum\.p1 = " "$work/nofold/truth.txt"; then
  echo "FAIL: the parameters of a failed folded fit were written:"; cat "$work/nofold.err"; fail=1
fi
# A folder of other files is never written over; an earlier simulated tree
# (with its truth.txt) is replaced.
mkdir -p "$work/real" && echo keep > "$work/real/data.txt"
"$sim" --output "$work/real" "${small[@]}" > /dev/null 2> "$work/err.txt"
rc=$?
if [[ $rc -ne 2 ]] || ! grep -q "refusing to write over it" "$work/err.txt" \
    || [[ $(ls "$work/real") != data.txt ]]; then
  echo "FAIL: a folder of other files was written over (status $rc)"; fail=1
fi
"$sim" --output "$work/data" "${small[@]}" > /dev/null 2>&1 \
    || { echo "FAIL: an earlier simulated tree was not replaced"; fail=1; }
grep -q "^morvex-simulate [0-9]" <<< "$("$sim" --version)" \
    || { echo "FAIL: --version"; fail=1; }
[[ $fail -eq 0 ]] && echo "simulate-options: all checks passed"
exit $fail
