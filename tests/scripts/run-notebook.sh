#!/usr/bin/env bash
# Executes examples/spectrum.ipynb on its small simulated tree with
# jupyter-nbconvert (Debian's, with nbclient and the IPython kernel) and
# checks that its pictures are in the executed notebook. Exit status 77
# (skipped) without jupyter-nbconvert (scripts/install-deps installs it) or
# without the Python module.
# Usage: run-notebook.sh SOURCE-FOLDER BUILD-FOLDER WORK-FOLDER
set -euo pipefail
src=$1 build=$2 work=$3
command -v jupyter-nbconvert > /dev/null || {
  echo "run-notebook: jupyter-nbconvert not found (scripts/install-deps installs it): skipped"
  exit 77
}
[[ -d $build/python/morvextools ]] || {
  echo "run-notebook: the Python module is not built in $build: skipped"
  exit 77
}
rm -rf "$work"
mkdir -p "$work"
# Everything the kernel and matplotlib keep goes into the work folder.
export MORVEX_BUILD_DIR=$build MORVEX_NOTEBOOK_WORK=$work MPLCONFIGDIR=$work/mpl \
       IPYTHONDIR=$work/ipython JUPYTER_RUNTIME_DIR=$work/jupyter
jupyter-nbconvert --to notebook --execute "$src/examples/spectrum.ipynb" \
    --ExecutePreprocessor.timeout=240 --output-dir "$work" --output executed.ipynb \
    > "$work/nbconvert.log" 2>&1 || { tail -n 40 "$work/nbconvert.log"; exit 1; }
/usr/bin/python3 - "$work/executed.ipynb" <<'PY'
import json, sys
nb = json.load(open(sys.argv[1]))
outputs = [o for c in nb["cells"] if c["cell_type"] == "code" for o in c["outputs"]]
errors = [o for o in outputs if o["output_type"] == "error"]
pictures = [o for o in outputs if "image/png" in o.get("data", {})]
if errors or len(pictures) < 2:
    sys.exit("run-notebook: %d errors, %d pictures in the executed notebook"
             % (len(errors), len(pictures)))
print("run-notebook: executed, %d pictures" % len(pictures))
PY
