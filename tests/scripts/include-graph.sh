#!/usr/bin/env bash
# scripts/include-graph: the library's own folders have no include cycle,
# and a cycle between components (through a source, a header and an
# internal header) is found and fails the check.
# Usage: include-graph.sh SOURCE-DIR WORK-DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/tools"

"$src/scripts/include-graph" --root "$src" >"$work/graph.txt"
cat "$work/graph.txt"

# A -> B through A.cc; B -> A through BInternal.h; C stays outside.
cd "$work/tools"
printf '#include "B.h"\n' >A.h
printf '#include "A.h"\n' >A.cc
printf '\n' >B.h
printf '#include "BInternal.h"\n' >B.cc
printf '#include "A.h"\n' >BInternal.h
printf '#include "A.h"\n' >C.h
status=0
"$src/scripts/include-graph" --root "$work" tools >"$work/out.txt" 2>"$work/err.txt" || status=$?
if [ "$status" -ne 1 ]; then
  echo "a cycle passed (status $status)"; exit 1
fi
if ! grep -Fqx 'include-graph: include cycle among A, B' "$work/err.txt"; then
  echo "the cycle is not named:"; cat "$work/err.txt"; exit 1
fi
# Without the internal header's include there is no cycle.
printf '\n' >BInternal.h
"$src/scripts/include-graph" --root "$work" tools >"$work/out.txt"
if ! grep -Fqx ' 2  C -> A' "$work/out.txt"; then
  echo "unexpected graph:"; cat "$work/out.txt"; exit 1
fi
echo "include-graph: checks passed"
