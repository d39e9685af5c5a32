#!/bin/bash
# No program, benchmark, binding or file of the analysis layer includes an
# internal header of the library: they build on the installed interface.
# Usage: internal-includes.sh <source folder> <work folder> <internal header>...
set -euo pipefail
src=$1 work=$2
shift 2
mkdir -p "$work"
fail=0
for header in "$@"; do
  name=$(basename "$header")
  # grep exits with 1 when nothing includes the header: the good case.
  (cd "$src" && grep -rn --include='*.cc' --include='*.h' -F \
     "#include \"$name\"" apps bench python/src analysis) > "$work/found.txt" ||
    true
  if [[ -s "$work/found.txt" ]]; then
    echo "FAIL: the internal header $name is included by:"
    cat "$work/found.txt"
    fail=1
  fi
done
exit $fail
