#!/usr/bin/env bash
# Builds and installs the package with pip, offline, into a fresh virtual
# environment that sees the system's packages (setuptools, wheel, numpy),
# then imports it there without PYTHONPATH: the module and the library
# beside it come from the environment. Works on a copy of the sources, so
# the source tree gets no build folders.
# Usage: run-pip-install.sh SOURCE-FOLDER PYTHON
# Exit status 77 (skipped) when venv, pip, setuptools or wheel is missing.
set -euo pipefail
source=$(cd "$1" && pwd) python=$2
for module in venv ensurepip setuptools wheel; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "skipped: $python has no $module (python3-venv, python3-pip," \
         "python3-setuptools, python3-wheel)"
    exit 77
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-pip-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
tar -C "$source" --exclude='./build*' --exclude=./.git \
    --exclude='*.egg-info' -cf - . | tar -C "$work/src" -xf -
"$python" -m venv --system-site-packages "$work/venv"
if ! MORVEX_BUILD_JOBS=${MORVEX_BUILD_JOBS:-2} "$work/venv/bin/python" -m pip \
     install --no-build-isolation --no-index --no-deps "$work/src" \
     > "$work/pip.log" 2>&1; then
  tail -n 40 "$work/pip.log"
  exit 1
fi

cd "$work"
env -u PYTHONPATH "$work/venv/bin/python" -c "
import os, morvextools as mt
here = os.path.dirname(mt.__file__)
assert here.startswith('$work/venv/'), here
assert any(f.startswith('libMorvexTools.so') for f in os.listdir(here))
print('pip-installed morvextools', mt.__version__, 'in', here)
print('GMF-corrected size', mt.GMFCorrector().CorrectSRef(40., 0., 100.))
"
# The module's library is the one beside it.
core=$(ls "$work"/venv/lib/python3*/site-packages/morvextools/_core*.so)
libs=$(ldd "$core")
grep -q "$(dirname "$core")/libMorvexTools" <<< "$libs"
