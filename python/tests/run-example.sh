#!/usr/bin/env bash
# Runs examples/spectrum.py on a small simulated data tree and checks that
# it wrote its picture. Usage: run-example.sh BUILD-FOLDER PYTHON EXAMPLE
set -euo pipefail
build=$1 python=$2 example=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-pyexample-XXXXXX")
trap 'rm -rf "$work"' EXIT
export MPLCONFIGDIR="$work/matplotlib"  # a cache folder that is always writable

"$build/morvex-simulate" --output "$work/data" --years 1 --events 20000 \
    --infill-events 3000 --seed 11 > "$work/simulate.log"
PYTHONPATH="$build/python" "$python" "$example" "$work/data" "$work/spectrum.png" 2 \
    > "$work/example.log" 2> "$work/example.err" ||
  { tail -n 20 "$work/example.log" "$work/example.err"; exit 1; }
tail -n 1 "$work/example.log"
# A PNG file of some size.
[[ $(head -c 8 "$work/spectrum.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]
(( $(stat -c %s "$work/spectrum.png") > 10000 ))
echo "example: picture written"
