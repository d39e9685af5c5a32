#!/usr/bin/env bash
# The module's fatal paths under the leak checker of a sanitizer build: no
# leaked block may have been allocated by the library or the module (the
# interpreter's own leftovers at exit are not counted).
# Usage: check-fatal-leaks.sh BUILD-FOLDER PYTHON SANITIZER-RUNTIMES
# (the runtimes are preloaded into the interpreter only, which is not built
# with the sanitizers itself).
set -euo pipefail
build=$1 python=$2 preload=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-pyleaks-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/morvex-simulate" --output "$work/data" --years 1 --events 5000 \
    --infill-events 1000 --seed 5 > "$work/simulate.log"
LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=1:exitcode=0 PYTHONMALLOC=malloc \
  PYTHONPATH="$build/python" "$python" "$here/fatal_leaks.py" "$work/data" 3 \
  > "$work/run.log" 2> "$work/run.err"
grep -q "fatal paths done" "$work/run.log"
# A frame of the library or the module in a leak's allocation stack, by
# source file (symbolized) or by shared object.
ours='(/tools/|/rootlite/|/python/src/)[A-Za-z]+\.(cc|h):|libMorvexTools|_core\.cpython'
if grep -qE "$ours" "$work/run.err"; then
  # Through a file, not a pipe into head: the report is shown whole up to
  # its first 60 lines without grep meeting a closed pipe.
  grep -B2 -A20 -E "$ours" "$work/run.err" > "$work/ours.txt" || true
  head -n 60 "$work/ours.txt"
  echo "fatal paths: blocks of the library or the module leaked" >&2
  exit 1
fi
grep -E "^SUMMARY" "$work/run.err" || true
echo "fatal paths: no leak in the library or the module"
