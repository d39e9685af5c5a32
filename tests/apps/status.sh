#!/usr/bin/env bash
# Exit statuses of morvex-analysis on data that cannot give results: an
# empty event list runs every step, writes the summary with NO DATA rows and
# exits 3, the last line on standard error naming the failed steps; a weather
# series that ends half-way through the window fails the steps that use it,
# not the others, with a bounded number of warnings; a doubtful raw-spectrum
# fit leaves the exposure ok; an output file that
# is not written completely makes the run fail.
# Usage: status.sh BUILD-FOLDER
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-status-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
"$build/morvex-simulate" --output "$work/data" --years 1 --events 2000 \
    --infill-events 500 --seed 5 > "$work/simulate.log" || exit 1
printf '' | bzip2 > "$work/data/eventlists/events_empty.bz2"
# A list with malformed lines: three cut short, one with a word for a number.
bzip2 -dc "$work/data/eventlists/events_regular.bz2" > "$work/list.txt"
{ cat "$work/list.txt"; printf '1 2 3\n4 5\n6\n';
  head -n 1 "$work/list.txt" | awk '{ $3 = "abc"; print }'; } |
  bzip2 > "$work/data/eventlists/events_malformed.bz2"

"$build/morvex-analysis" --data "$work/data" --output "$work/out" \
    --list events_empty --pseudo 2 --jobs 1 > "$work/log" 2> "$work/err"
rc=$?
summary="$work/out/summary_run1.txt"
if [[ $rc -ne 3 ]]; then
  echo "FAIL: empty list -> exit status $rc (expected 3)"; tail -n 5 "$work/err"; fail=1
fi
if [[ ! -s "$summary" ]]; then
  echo "FAIL: empty list -> no summary written"; fail=1
else
  for row in '^selected events ' '^attenuation curve a ' '^mean efficiency p0 ' \
             '^unfolded spectrum gamma2 ' '^alpha_P\[0\] ' '^daily rate norm '; do
    if ! grep -E "$row" "$summary" | grep "NO DATA" > /dev/null; then
      echo "FAIL: empty list -> no NO DATA row matching '$row'"; fail=1
    fi
  done
  if grep -E '^(attenuation|mean efficiency|unfolded|alpha)' "$summary" | grep ' ok ' > /dev/null; then
    echo "FAIL: empty list -> a result row with status ok:"; grep ' ok ' "$summary"; fail=1
  fi
fi
last=$(tail -n 1 "$work/err")
for step in cic efficiency spectrum weather rate; do
  if [[ "$last" != *"$step"* ]]; then
    echo "FAIL: the last line on standard error does not name $step: $last"; fail=1
  fi
done
[[ $fail -eq 0 ]] && echo "ok: empty list -> exit 3, NO DATA rows; $last"

# The malformed lines are counted by reason in the input health.
"$build/morvex-analysis" --data "$work/data" --output "$work/malformed" \
    --list events_malformed --steps efficiency -q > "$work/log" 2> "$work/err"
summary="$work/malformed/summary_run1.txt"
good=$(wc -l < "$work/list.txt")
if ! grep -Eq "^  lines read +$((good + 4))\$" "$summary" ||
   ! grep -Eq "^  rejected: too few columns +3\$" "$summary" ||
   ! grep -Eq "^  rejected: unreadable number +1\$" "$summary"; then
  echo "FAIL: malformed lines not counted by reason:"; sed -n '/^input health/,$p' "$summary"; fail=1
else
  echo "ok: malformed lines counted by reason"
fi

# An output file that cannot be put in place (a folder stands at its name):
# the run ends with status 3 and names the file.
mkdir "$work/full"
mkdir "$work/full/efficiency_1.dat"
"$build/morvex-analysis" --data "$work/data" --output "$work/full" \
    --steps efficiency -q > "$work/log" 2> "$work/err"
rc=$?
last=$(tail -n 1 "$work/err")
if [[ $rc -ne 3 ]] || [[ "$last" != *"not written completely: $work/full/efficiency_1.dat"* ]]; then
  echo "FAIL: incomplete output file -> exit status $rc, last line: $last"; fail=1
else
  echo "ok: incomplete output file -> exit 3; $last"
fi

# A summary that cannot be put in place: the closing line says so.
mkdir -p "$work/nosummary/summary_run1.txt"
"$build/morvex-analysis" --data "$work/data" --output "$work/nosummary" \
    --steps efficiency -q > "$work/log" 2> "$work/err"
rc=$?
last=$(tail -n 1 "$work/log")
if [[ $rc -ne 3 ]] || [[ "$last" != "output files in $work/nosummary/ (the summary was not written)" ]]; then
  echo "FAIL: unwritten summary -> exit status $rc, last line: $last"; fail=1
fi

# Monthly hexagon archives missing inside the window: the exposure bridges
# them, so the run says so on standard error and in the input health. The
# last one missing, the window's last hours lie past the archives: their
# lookups (one a minute) are counted, a few printed.
mkdir "$work/nohex" && cp -r "$work/data"/* "$work/nohex/"
rm "$work/nohex/hexagons/HexagonsMn_2007_03.out.bz2" \
   "$work/nohex/hexagons/HexagonsMn_2007_04.out.bz2" \
   "$work/nohex/hexagons/HexagonsMn_2008_01.out.bz2"
"$build/morvex-analysis" --data "$work/nohex" --output "$work/nohex-out" \
    --steps efficiency,spectrum --pseudo 2 --jobs 1 -q > "$work/log" 2> "$work/err"
rc=$?
summary="$work/nohex-out/summary_run1.txt"
months="2007-03 2007-04 2008-01"
if [[ $rc -ne 0 ]] ||
   ! grep -q "warning: 3 month(s) of the window have no hexagon archive ($months)" "$work/err" ||
   ! grep -Eq "^  hexagon months missing +3 $months\$" "$summary"; then
  echo "FAIL: missing hexagon archives -> exit status $rc, stderr:"; cat "$work/err"; fail=1
elif [[ $(grep -c "HexagonData::Index ---> utc time .* too large" "$work/err") -gt 20 ]] ||
     ! grep -Eq "HexagonData::Index ---> \.\.\. repeated [0-9]+ more times: first \"utc time [0-9]+ too large!\", last \"utc time [0-9]+ too large!\"" "$work/err"; then
  echo "FAIL: lookups past the last hexagon archive not counted:"; grep -v "too large" "$work/err"; fail=1
else
  echo "ok: missing hexagon archives -> warned on standard error and in the summary, late lookups counted"
fi

# Without truth.txt the window is the reader's default, years longer than
# the archives: the spectrum would hold the last sample's area for years
# and give a flux far too low, so it is not run.
mkdir "$work/notruth" && cp -r "$work/data"/* "$work/notruth/"
rm "$work/notruth/truth.txt"
"$build/morvex-analysis" --data "$work/notruth" --output "$work/notruth-out" \
    --steps efficiency,spectrum --pseudo 2 --jobs 1 -q > "$work/log" 2> "$work/err"
rc=$?
last=$(tail -n 1 "$work/err")
if [[ $rc -ne 3 ]] || [[ "$last" != *"spectrum (FAILED: not run: the window reaches"*"the hexagon archives"* ]] ||
   [[ "$last" == *efficiency* ]]; then
  echo "FAIL: window beyond the hexagon archives -> exit status $rc, last line: $last"; fail=1
else
  echo "ok: window beyond the hexagon archives -> exit 3, spectrum not run"
fi

# A raw-spectrum fit with a doubt (this small tree's has another minimum
# close by) marks its parameters and the fluxes SUSPECT, not the exposure
# and the event count, which come from the archives before any fit.
"$build/morvex-analysis" --data "$work/data" --output "$work/suspect" \
    --steps efficiency,spectrum --pseudo 2 --jobs 1 -q > "$work/log" 2> "$work/err"
summary="$work/suspect/summary_run1.txt"
status_of() { grep -E "^$1 " "$summary" | awk '{print $(NF-1)}'; }
raw=$(status_of 'raw spectrum gamma2')
flux=$(status_of 'unfolded flux at 11.2 EeV')
exposure=$(status_of 'exposure')
count=$(status_of 'events in the full-efficiency range')
if [[ "$raw" != SUSPECT ]]; then
  echo "FAIL: the fixture's raw-spectrum fit is '$raw', not SUSPECT: choose another seed"; fail=1
elif [[ "$flux" != SUSPECT || "$exposure" != ok || "$count" != ok ]]; then
  echo "FAIL: suspect raw fit -> flux $flux, exposure $exposure, event count $count"; fail=1
else
  echo "ok: suspect raw fit -> fluxes SUSPECT, exposure and event count ok"
fi

# The weather series cut half-way through the simulated year.
lines=$(wc -l < "$work/data/weather/utctprh.dat")
head -n $((lines / 2)) "$work/data/weather/utctprh.dat" > "$work/half.dat"
mv "$work/half.dat" "$work/data/weather/utctprh.dat"
"$build/morvex-analysis" --data "$work/data" --output "$work/half" \
    --steps efficiency,weather,rate --jobs 1 > "$work/log" 2> "$work/err"
rc=$?
summary="$work/half/summary_run1.txt"
last=$(tail -n 1 "$work/err")
warnings=$(grep -c WARNING "$work/err")
if [[ $rc -ne 3 ]] || [[ "$last" != *"weather (FAILED"*"past the weather series"* ]] ||
   [[ "$last" != *"rate (FAILED"* ]] || [[ "$last" == *efficiency* ]]; then
  echo "FAIL: short weather series -> exit status $rc, last line: $last"; fail=1
elif ! grep -q "window after the series" "$summary"; then
  echo "FAIL: short weather series -> no coverage in the input health"; fail=1
elif [[ $warnings -gt 200 ]]; then
  echo "FAIL: short weather series -> $warnings warnings"; fail=1
else
  echo "ok: short weather series -> exit 3, weather and rate failed, $warnings warnings"
fi
exit $fail
