#!/usr/bin/env bash
# The README's first analysis, as a reader types it: its shell commands (the
# programs taken from the build, the scripts from the source tree), its JSON
# snippet, its C++ program built against an installed copy with its CMake
# lines, and its Python snippet on the tree the shell commands made.
# Usage: readme-first-analysis.sh SOURCE-FOLDER BUILD-FOLDER WORK-FOLDER
set -euo pipefail
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
export MPLCONFIGDIR=$work/mpl
fail() { echo "readme-first-analysis: $*" >&2; exit 1; }
# The README's code blocks: the first sh block of each section named, and
# the blocks of the other languages in order.
/usr/bin/python3 - "$src/README.md" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
def section(title):
    start = text.index("## " + title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end > 0 else None]
def blocks(part, lang):
    return re.findall(r"```%s\n(.*?)```" % lang, part, re.S)
shell = section("A first analysis from the shell")
open("first.sh", "w").write(blocks(shell, "sh")[0])
open("summary.py", "w").write(blocks(shell, "python")[0])
cxx = section("A first analysis in C++")
open("main.cc", "w").write(blocks(cxx, "cpp")[0])
open("CMakeLists.txt", "w").write(
    "cmake_minimum_required(VERSION 3.25)\nproject(myanalysis LANGUAGES CXX)\n"
    "add_executable(myanalysis main.cc)\n" + blocks(cxx, "cmake")[0])
py = section("A first analysis in Python")
open("session.py", "w").write(blocks(py, "python")[0])
PY
sed -i -e "s#build/#$build/#g" -e "s#^scripts/#$src/scripts/#" first.sh
bash -e first.sh > first.log 2>&1 || { tail -n 30 first.log; fail "the shell commands failed"; }
[[ -s myout/spectrum_1.png && -s myout/report.html ]] || fail "no pictures or report"
/usr/bin/python3 summary.py > summary.log || fail "the JSON snippet failed"
grep -q "pull" summary.log || fail "the JSON snippet printed no pull"

cmake --install "$build" --prefix "$work/prefix" > install.log || fail "cmake --install failed"
cmake -S . -B cxx -DCMAKE_PREFIX_PATH="$work/prefix" > cxx.log 2>&1 &&
  cmake --build cxx >> cxx.log 2>&1 || { cat cxx.log; fail "the C++ program does not build"; }
rm -rf myout
mkdir myout
./cxx/myanalysis > cxx-run.log 2> cxx-run.err || { tail cxx-run.err; fail "the C++ program failed"; }
grep -q "raw fit ok" cxx-run.log || fail "the C++ program's raw fit is not ok: $(grep 'raw fit' cxx-run.log)"
[[ -s myout/cic_1.dat ]] || fail "the C++ program wrote no cic_1.dat"

if [[ -d $build/python/morvextools ]]; then
  PYTHONPATH=$build/python /usr/bin/python3 session.py > session.log 2> session.err ||
    { tail session.err; fail "the Python snippet failed"; }
  grep -q "^ok " session.log || fail "the Python snippet's raw fit is not ok: $(tail -n 1 session.log)"
fi
echo "readme-first-analysis: ok"
