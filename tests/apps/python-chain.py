"""The program and the Python module agree for the same data and seed.

Usage: python-chain.py BUILD DATA WORK

1. morvextools.run_analysis writes the same library output files as
   morvex-analysis, byte for byte, and returns the summary its JSON file
   holds.
2. EnergySpectrum.PseudoExperiments(..., seed=s) on a spectrum built as the
   program builds it gives the program's spectrum files for --seed s.
"""
import filecmp
import json
import os
import subprocess
import sys

import morvextools as mt

build, data, work = sys.argv[1:4]
fail = 0


def files(folder):
    return sorted(f for f in os.listdir(folder) if not f.endswith(".json"))


def program(out, *args):
    return subprocess.run([os.path.join(build, "morvex-analysis"), "--data",
                           data, "--output", out, "-q", *args],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
                          ).returncode


options = dict(pseudo=4, seed=5, jobs=2)
rc = program(os.path.join(work, "program"), "--pseudo", "4", "--seed", "5",
             "--jobs", "2")
summary = mt.run_analysis(data=data, output=os.path.join(work, "python"),
                          quiet=True, **options)
a, b = os.path.join(work, "program"), os.path.join(work, "python")
if files(a) != files(b):
    print("FAIL: the files differ:", set(files(a)) ^ set(files(b)))
    fail = 1
match, mismatch, errors = filecmp.cmpfiles(a, b, files(a), shallow=False)
if mismatch or errors:
    print("FAIL: files not identical:", mismatch + errors)
    fail = 1
with open(os.path.join(b, "summary_run1.json"), encoding="utf-8") as f:
    if json.load(f) != summary:
        print("FAIL: run_analysis returned another summary than its file")
        fail = 1
with open(os.path.join(a, "summary_run1.json"), encoding="utf-8") as f:
    theirs = json.load(f)
for key in ("quantities", "fits", "steps", "exit_status"):
    if theirs[key] != summary[key]:
        print(f"FAIL: the summaries' {key} differ")
        fail = 1
if rc != summary["exit_status"]:
    print(f"FAIL: exit status {rc} against {summary['exit_status']}")
    fail = 1

# Refused options raise ValueError naming the option.
try:
    mt.run_analysis(data=data, output=os.path.join(work, "bad"), pseudo=0)
    print("FAIL: pseudo=0 accepted")
    fail = 1
except ValueError as e:
    if "--pseudo" not in str(e):
        print("FAIL: the refusal does not name --pseudo:", e)
        fail = 1

# The tool-level pseudo-experiments equal the program's for the same seed.
# run_analysis above left the library's class-level settings as the program
# sets them (among them the sampler, which the module does not expose); the
# reader's window and the Poisson sample size are set here as well.
out = os.path.join(work, "tools")
rc = program(os.path.join(work, "spectrum"), "--steps", "spectrum",
             "--pseudo", "6", "--seed", "9", "--run-id", "4", "--jobs", "3")
with open(os.path.join(data, "truth.txt"), encoding="utf-8") as f:
    truth = {k.strip(): v for k, v in (line.split("=", 1) for line in f
                                        if "=" in line and line[0] != "#")}
start, end = int(float(truth["utc_start"])), int(float(truth["utc_end"]))
mt.use_data_tree(data, output=out)
mt.UTCStart, mt.UTCEnd = start, end
mt.EnergySpectrum.PoissonSampleSize = True
events = mt.read_events("events_regular")
spectrum = mt.EnergySpectrum(mt.kRegular)
spectrum.BuildRawSpectrum(events, start, end, False)
spectrum.Unfold(False)
spectrum.Save()
spectrum.PseudoExperiments(6, start, end, seed=9)
spectrum.FinalEstimate()
spectrum.Dump(4)
for name in sorted(os.listdir(out)):
    theirs = os.path.join(work, "spectrum", name)
    if not filecmp.cmp(os.path.join(out, name), theirs, shallow=False):
        print(f"FAIL: {name} of the tools differs from the program's")
        fail = 1
if not os.listdir(out):
    print("FAIL: the tools wrote no spectrum file")
    fail = 1
if not fail:
    print("ok: run_analysis and morvex-analysis give identical files "
          f"({len(files(a))}) and summaries; the tools' seeded "
          "pseudo-experiments give the program's spectrum files")
sys.exit(fail)
