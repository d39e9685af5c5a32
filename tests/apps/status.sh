#!/usr/bin/env bash
# Exit statuses of morvex-analysis on data that cannot give results: an
# empty event list runs every step, writes the summary with NO DATA rows and
# exits 3, the last line on standard error naming the failed steps.
# Usage: status.sh BUILD-FOLDER
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-status-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
"$build/morvex-simulate" --output "$work/data" --years 1 --events 2000 \
    --infill-events 500 --seed 5 > "$work/simulate.log" || exit 1
printf '' | bzip2 > "$work/data/eventlists/events_empty.bz2"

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
    if ! grep -E "$row" "$summary" | grep -q "NO DATA"; then
      echo "FAIL: empty list -> no NO DATA row matching '$row'"; fail=1
    fi
  done
  if grep -E '^(attenuation|mean efficiency|unfolded|alpha)' "$summary" | grep -q ' ok '; then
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
exit $fail
