#!/usr/bin/env bash
# morvex-analysis refuses bad options and missing folders with a clear
# message and exit status 2, before any work. Usage: bad-options.sh BUILD-FOLDER
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-options-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"/{eventlists,weather,badperiods,hexagons,hexagons_infill}
fail=0
expect() {  # expect TEXT ARGS...: exit status 2 and TEXT on standard error
  local text=$1; shift
  "$build/morvex-analysis" "$@" > "$work/out.txt" 2> "$work/err.txt"
  local rc=$?
  if [[ $rc -ne 2 ]] || ! grep -q -- "$text" "$work/err.txt"; then
    echo "FAIL: morvex-analysis $* -> status $rc, stderr:"; cat "$work/err.txt"; fail=1
  else
    echo "ok: $* -> $(head -n 1 "$work/err.txt")"
  fi
}
expect "--data is required"
expect "not found" --data "$work/none"
expect "has no eventlists/" --data "$work"
expect "array" --data "$work/data" --array middle
expect "steps" --data "$work/data" --steps cic,everything
expect "pseudo" --data "$work/data" --pseudo 0
expect "scratch folder" --data "$work/data" --scratch "$work/none"
expect "must end after it starts" --data "$work/data" --utc-start 200 --utc-end 100
expect "run-id" --data "$work/data" --run-id x
exit $fail
