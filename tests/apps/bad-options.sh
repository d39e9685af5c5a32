#!/usr/bin/env bash
# morvex-analysis refuses bad options, missing folders, an output folder it
# cannot write into and a zenith cut that a step cannot honour with a clear
# message and exit status 2, before any work (nothing on standard output). Usage: bad-options.sh BUILD-FOLDER
set -uo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-options-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data"/{eventlists,weather,badperiods,hexagons,hexagons_infill}
cd "$work"  # the default output folder would land here
fail=0
expect() {  # expect TEXT ARGS...: exit status 2 and TEXT on standard error
  local text=$1; shift
  "$build/morvex-analysis" "$@" > "$work/out.txt" 2> "$work/err.txt"
  local rc=$?
  if [[ $rc -ne 2 ]] || ! grep -q -- "$text" "$work/err.txt" ||
     [[ -s "$work/out.txt" ]]; then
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
expect "run-id takes 0 or more" --data "$work/data" --run-id -1
expect "jobs" --data "$work/data" --jobs 0
expect "K/M" --data "$work/data" --shard 3/2
expect "K/M" --data "$work/data" --shard 1
touch "$work/part.txt"
expect "excludes" --data "$work/data" --shard 1/2 --merge "$work/part.txt"
expect "need the spectrum step" --data "$work/data" --steps cic --shard 1/2
expect "outside 0 .. 60 degrees" --data "$work/data" --theta-cut 70
expect "cannot be honoured by the step(s) cic, weather, rate" --data "$work/data" --theta-cut 40
# An output folder that exists but takes no files (root may write into any
# mode-555 folder; /proc takes no files for anyone).
readonly_dir=/proc/self
expect "cannot write into the output folder" --data "$work/data" --output "$readonly_dir"
mkdir "$work/ro" && chmod 555 "$work/ro"
if [[ $(id -u) -ne 0 ]]; then
  expect "cannot write into the output folder" --data "$work/data" --output "$work/ro"
fi
# A configuration file with a bad value is refused as the command line is.
printf 'pseudo = 0\n' > "$work/bad.toml"
expect "pseudo" --data "$work/data" --config "$work/bad.toml"
# ... and so is a name that no option has (a misspelt one would be lost).
printf 'psuedo = 100\n' > "$work/unknown.toml"
expect "psuedo" --data "$work/data" --config "$work/unknown.toml"
expect "not readable" --config "$work/none.toml"

# Options that stop before any work with status 0: --version, and
# --write-config, whose file --config reads back to the same options.
b="$build/morvex-analysis"
version=$("$b" --version)
if ! grep -Eq '^morvex-analysis [0-9]+\.[0-9]+' <<< "$version"; then
  echo "FAIL: --version"; fail=1
fi
"$b" --data "$work/data" --steps cic,spectrum --pseudo 3 --seed 9 --write-config "$work/c.toml" &&
  "$b" --config "$work/c.toml" --write-config "$work/again.toml" &&
  diff "$work/c.toml" "$work/again.toml" && grep -q 'seed=9' "$work/c.toml" &&
  true || { echo "FAIL: --write-config / --config round trip"; fail=1; }
# None of the refused runs made the default output folder.
[[ ! -e "$work/morvex-output" ]] || { echo "FAIL: a refused run made its output folder"; fail=1; }
exit $fail
