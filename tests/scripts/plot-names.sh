#!/usr/bin/env bash
# scripts/plot-results and scripts/make-report on output folders whose names
# a plotting command language or a shell would take for code (an
# apostrophe, a quoted system() call, $(...)): every picture is drawn and
# nothing is run. Links planted at the names of the pictures and of the
# report are replaced, never followed.
# Usage: plot-names.sh SOURCE-FOLDER RUN-FOLDER WORK-FOLDER
set -euo pipefail
src=$1 run=$2 work=$3
rm -rf "$work"
mkdir -p "$work/victims"
export MPLCONFIGDIR=$work/mpl
fail() { echo "plot-names: $*" >&2; exit 1; }
cd "$work"
names=("O'Brien" "q'.system('touch X').'" 'q".system("touch Y")."' "\$(touch Z) \`touch W\`")
for name in "${names[@]}"; do
  cp -r "$run/output-regular" "$name"
  cp "$run/data/truth.txt" "$name/truth.txt"
  "$src/scripts/plot-results" "$name" 1 --truth "$name/truth.txt" > plot.log 2>&1 ||
    { cat plot.log; fail "plot-results failed on the folder $name"; }
  for p in spectrum cic efficiency weather rate; do
    [[ -s $name/${p}_1.png ]] || fail "no ${p}_1.png in $name"
  done
  "$src/scripts/make-report" "$name" 1 > report.log 2>&1 ||
    { cat report.log; fail "make-report failed on the folder $name"; }
done
for f in X Y Z W; do
  [[ -z $(find "$work" -name "$f") ]] || fail "a folder name was run as a command ($f)"
done

# Planted links: at a picture's name (to a file of the user), and at the
# report's (dangling, to where a file would be created).
out=$work/O\'Brien
echo precious > victims/picture
chmod 600 victims/picture
rm -f "$out/spectrum_1.png" "$out/report.html"
ln -s "$work/victims/picture" "$out/spectrum_1.png"
ln -s "$work/victims/created" "$out/report.html"
"$src/scripts/plot-results" "$out" 1 > /dev/null
"$src/scripts/make-report" "$out" 1 > /dev/null
[[ $(cat victims/picture) == precious && $(stat -c %a victims/picture) == 600 ]] ||
  fail "the link at spectrum_1.png was followed"
[[ ! -e victims/created ]] || fail "the link at report.html was followed"
[[ -f $out/spectrum_1.png && ! -L $out/spectrum_1.png ]] || fail "spectrum_1.png is still a link"
[[ -f $out/report.html && ! -L $out/report.html ]] || fail "report.html is still a link"
[[ -z $(find "$work" -name '*.tmp') ]] || fail "temporary files left behind"
echo "plot-names: ok"
