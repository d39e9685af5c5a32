#!/usr/bin/env bash
# morvex-simulate over an earlier tree: a shorter tree written over a longer
# one leaves none of the longer tree's files behind (also for a tree written
# before trees had a manifest), keeps the files it did not write, and gives
# the analysis the same results as a fresh tree; every file of the tree is
# replaced, never written through a link planted at its name; the injected
# exposure of a window inside the period comes from truth.txt.
# Usage: simulate-tree.sh BUILD-FOLDER
set -uo pipefail
build=$1
sim="$build/morvex-simulate"
ana="$build/morvex-analysis"
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-simtree-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
long=(--years 1 --events 3000 --infill-events 300 --seed 2)
short=(--years 0.3 --events 3000 --infill-events 300 --seed 3)
analyse() {  # analyse TREE OUT [ARGS...]
  local tree=$1 dir=$2; shift 2
  "$ana" --data "$tree" --output "$dir" --array regular --steps spectrum \
      --pseudo 2 --seed 1 "$@" > "$dir.log" 2>&1
}
"$sim" --output "$work/fresh" "${short[@]}" > /dev/null 2>&1 || { echo "FAIL: fresh tree"; exit 1; }
analyse "$work/fresh" "$work/out-fresh" || { echo "FAIL: analysis of the fresh tree"; exit 1; }

for kind in manifest legacy; do
  tree="$work/$kind"
  "$sim" --output "$tree" "${long[@]}" > /dev/null 2>&1 || { echo "FAIL: long tree"; fail=1; }
  echo keep > "$tree/hexagons/notes.txt"
  [[ $kind == legacy ]] && rm "$tree/simulated-files.txt"
  "$sim" --output "$tree" "${short[@]}" > /dev/null 2>&1 || { echo "FAIL: short tree ($kind)"; fail=1; }
  [[ -f "$tree/hexagons/notes.txt" ]] || { echo "FAIL: $kind: a file it did not write was removed"; fail=1; }
  rm -f "$tree/hexagons/notes.txt"
  # Every file left is the fresh tree's, byte for byte.
  if ! diff -r "$work/fresh" "$tree" > "$work/diff.txt"; then
    echo "FAIL: $kind: the replaced tree differs from a fresh one:"; head "$work/diff.txt"; fail=1
  fi
  analyse "$tree" "$work/out-$kind" || { echo "FAIL: analysis of the $kind tree"; fail=1; }
  cmp -s "$work/out-fresh/summary_run1.txt" "$work/out-$kind/summary_run1.txt" \
      || { echo "FAIL: $kind: the analysis differs from the fresh tree's"; fail=1; }
done

# A window inside the period: the injected exposure comes from the
# simulator's own daily exposure and agrees with the one recovered from the
# archives to well below a per cent.
analyse "$work/fresh" "$work/out-window" --utc-start 1168000000 --utc-end 1174000000 \
    || { echo "FAIL: analysis of a window"; fail=1; }
awk '$1 == "exposure" { found = 1; d = $2 / $4 - 1; if (d > 0.002 || d < -0.002) exit 1 }
     END { if (!found) exit 1 }' "$work/out-window/summary_run1.txt" \
    || { echo "FAIL: injected exposure of the window:"; grep '^exposure' "$work/out-window/summary_run1.txt"; fail=1; }

# Links planted at the tree's names and at --write-config are replaced, not
# followed: the files they point at stay as they were.
tree="$work/fresh"
echo victim > "$work/victim.txt"
for name in truth.txt simulated-files.txt weather/utctprh.dat \
    badperiods/BadPeriods_010104_300915.dat eventlists/events_regular.bz2 \
    hexagons/HexagonsMn_2007_01.out.bz2; do
  rm -f "$tree/$name" && ln -s "$work/victim.txt" "$tree/$name"
done
ln -s "$work/victim.txt" "$work/model.ini"
"$sim" --output "$tree" "${short[@]}" > /dev/null 2>&1 || { echo "FAIL: tree over links"; fail=1; }
"$sim" --write-config "$work/model.ini" "${short[@]}" > /dev/null 2>&1 || { echo "FAIL: --write-config over a link"; fail=1; }
[[ $(cat "$work/victim.txt") == victim ]] || { echo "FAIL: a planted link was followed"; fail=1; }
for name in truth.txt simulated-files.txt weather/utctprh.dat eventlists/events_regular.bz2 \
    hexagons/HexagonsMn_2007_01.out.bz2 ../model.ini; do
  [[ -f "$tree/$name" && ! -L "$tree/$name" ]] || { echo "FAIL: $name is not a regular file"; fail=1; }
done
grep -q '^years' "$work/model.ini" || { echo "FAIL: --write-config wrote no options"; fail=1; }
# No temporary file is left anywhere in the tree.
leftover=$(find "$tree" -name '.*.part-*')
[[ -z "$leftover" ]] || { echo "FAIL: temporary files left: $leftover"; fail=1; }
[[ $fail -eq 0 ]] && echo "simulate-tree: all checks passed"
exit $fail
