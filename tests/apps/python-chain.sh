# Runs python-chain.py on a small simulated data tree.
#   python-chain.sh BUILD PYTHON
set -uo pipefail
build=$1 python=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-python-chain-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/morvex-simulate" --output "$work/data" --years 1 --events 6000 \
    --infill-events 500 --seed 11 > "$work/simulate.log" || exit 1
"$python" "$(dirname "$0")/python-chain.py" "$build" "$work/data" "$work" \
    > "$work/log" 2>&1
rc=$?
grep -E '^(ok|FAIL)' "$work/log" || tail -20 "$work/log"
exit $rc
