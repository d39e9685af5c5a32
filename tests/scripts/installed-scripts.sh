#!/usr/bin/env bash
# The scripts from an installed prefix: installs the build into a private
# prefix, then draws and reports a small run's outputs with P/bin/plot-results
# and P/bin/make-report, and checks that P/bin/slurm-pseudo picks the
# installed program and that the schema is in P/share/morvextools/.
# Usage: installed-scripts.sh BUILD-FOLDER RUN-FOLDER WORK-FOLDER
#   RUN-FOLDER: the small run of tests/docs/small-run.sh (data/, output-*/)
set -euo pipefail
build=$1 run=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
fail() { echo "installed-scripts: $*" >&2; exit 1; }
cmake --install "$build" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install failed"; }
for f in bin/plot-results bin/make-report bin/calibrate bin/slurm-pseudo \
         bin/morvex_style.py share/morvextools/summary.schema.json; do
  [[ -f $prefix/$f ]] || fail "$f not installed"
done

# Only the prefix: no source tree on the way (the scripts run from a copy of
# the outputs, in a folder of their own).
cp -r "$run/output-regular" "$work/out"
cd "$work"
env -u PYTHONPATH MPLCONFIGDIR="$work/mpl" "$prefix/bin/plot-results" out 1 \
    --truth "$run/data/truth.txt" > plot.log 2>&1 || { cat plot.log; fail "plot-results failed"; }
for name in spectrum cic efficiency weather rate; do
  png=out/${name}_1.png
  [[ $(head -c 8 "$png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    fail "$png is not a PNG picture"
done
"$prefix/bin/make-report" out 1 > report.log 2>&1 || { cat report.log; fail "make-report failed"; }
grep -q 'src="spectrum_1.png"' out/report.html || fail "the report shows no spectrum picture"

# The installed slurm-pseudo runs the installed program.
"$prefix/bin/slurm-pseudo" --shards 2 --dry-run -- --data "$run/data" -o "$work/batch" \
    > dry.log 2>&1 || { cat dry.log; fail "slurm-pseudo failed"; }
grep -qF "exec $prefix/bin/morvex-analysis " "$work/batch/slurm-shard.sh" ||
  fail "slurm-pseudo does not run the installed program: $(cat "$work/batch/slurm-shard.sh")"
"$prefix/bin/calibrate" --help > /dev/null || fail "calibrate --help failed"
echo "installed-scripts: ok"
