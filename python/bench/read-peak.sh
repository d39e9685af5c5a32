#!/usr/bin/env bash
# Peak memory of reading one event list: the C++ reader against the
# module's read_events (the events end in a numpy array over the reader's
# own memory, so the module's peak is the reader's plus the interpreter).
# Simulates a tree of N regular events (default 2000000, about 1.8 million
# selected) unless a tree is given.
# Usage: read-peak.sh BUILD-FOLDER [N | DATA-TREE [LIST-NAME]]
set -euo pipefail
build=$(cd "$1" && pwd) what=${2:-2000000} list=${3:-events_regular}
start=1167609600 end=1199145600
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-readpeak-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [[ -d "$what" ]]; then
  tree=$(cd "$what" && pwd)
else
  tree=$work/tree
  "$build/morvex-simulate" --output "$tree" --years 1 --events "$what" \
      --infill-events 10 --seed 3 > /dev/null
fi

peak() {  # peak resident memory in kB and seconds of a command
  /usr/bin/time -f "%M %e" -o "$work/time" "$@" > "$work/out" 2> /dev/null
  read -r kb seconds < "$work/time"
  echo "$kb $seconds $(tail -n 1 "$work/out")"
}

read -r cpp_kb cpp_s cpp_n < <(peak "$build/python/morvex-read-peak" "$tree" \
    "$list" "$start" "$end")
read -r py_kb py_s py_n < <(PYTHONPATH="$build/python" peak /usr/bin/python3 -c "
import morvextools as mt
mt.use_data_tree('$tree')
print(len(mt.read_events('$list', utc_start=$start, utc_end=$end)))")
read -r base_kb _ _ < <(PYTHONPATH="$build/python" peak /usr/bin/python3 -c \
    "import morvextools; print(0)")
[[ "$cpp_n" == "$py_n" ]] || { echo "different events: $cpp_n, $py_n"; exit 1; }
awk -v c="$cpp_kb" -v p="$py_kb" -v b="$base_kb" -v n="$cpp_n" \
    -v cs="$cpp_s" -v ps="$py_s" 'BEGIN {
  printf "events selected          %d\n", n
  printf "C++ reader peak          %7.1f MB  %6.2f s\n", c / 1024, cs
  printf "read_events peak         %7.1f MB  %6.2f s\n", p / 1024, ps
  printf "interpreter and module   %7.1f MB\n", b / 1024
  printf "read_events / C++ reader %7.2f\n", p / c
}'
