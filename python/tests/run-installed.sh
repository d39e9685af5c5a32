#!/usr/bin/env bash
# Installs the build into a temporary prefix and imports the module from
# there, with the build tree out of reach: the module finds the installed
# library through its RPATH.
# Usage: run-installed.sh BUILD-FOLDER PYTHON SITE-PACKAGES-RELATIVE-DIR
set -euo pipefail
build=$(cd "$1" && pwd) python=$2 sitedir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-pyinstall-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
# A prefix that the interpreter does not search: the install says what to set.
grep -qF "import it with PYTHONPATH=$work/prefix/$sitedir" "$work/install.log"
cd "$work"
PYTHONPATH="$work/prefix/$sitedir" "$python" -c "
import morvextools as mt, os
assert mt.__file__.startswith('$work/prefix/'), mt.__file__
print('installed morvextools', mt.__version__, 'from', os.path.dirname(mt.__file__))
print('GMF-corrected size', mt.GMFCorrector().CorrectSRef(40., 0., 100.))
"
# The module's library is the installed one.
libs=$(ldd "$work/prefix/$sitedir"/morvextools/_core*.so)
grep -q "$work/prefix/.*libMorvexTools" <<< "$libs"
