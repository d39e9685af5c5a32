#!/usr/bin/env python3
"""Reads each file of a small run as docs/output-files.md describes it.

Usage: check-output-contents.py DATA OUTPUT-REGULAR OUTPUT-INFILL SHARD-FOLDER

DATA is a tree of morvex-simulate, OUTPUT-<array> the output folders of
morvex-analysis over it (every step, run 1, the pictures and the report),
SHARD-FOLDER the folder of one --shard run. Every documented file present
is parsed by its description (lines, columns, values that the document
fixes) and every failure is listed; the exit status is 1 when there is one.
"""
import bz2
import hashlib
import json
import math
import os
import re
import sys

PROBLEMS = []


def problem(path, text):
    PROBLEMS.append("%s: %s" % (path, text))


def lines_of(path):
    opener = bz2.open if path.endswith(".bz2") else open
    with opener(path, "rt", encoding="utf-8") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        problem(path, "the last line has no line end")
    return text.splitlines()


def numbers(path, line, count=None, number=0):
    """The numbers of a table line: two spaces between columns."""
    fields = line.split("  ")
    try:
        values = [float(x) for x in fields]
    except ValueError:
        problem(path, "line %d is not two-space separated numbers: %r"
                % (number, line))
        return None
    if count is not None and len(values) != count:
        problem(path, "line %d has %d columns, %d described"
                % (number, len(values), count))
        return None
    return values


def table(path, count, rows=None):
    lines = lines_of(path)
    if rows is not None and len(lines) != rows:
        problem(path, "%d lines, %d described" % (len(lines), rows))
    out = []
    for i, line in enumerate(lines, 1):
        v = numbers(path, line, count, i)
        if v is None:
            return []
        out.append(v)
    return out


def info(path, array, extra):
    """A .info file: the run and array line, then `extra` patterns."""
    lines = lines_of(path)
    first = "run id: 1 - array: %s" % array
    if not lines or not lines[0].startswith(first):
        problem(path, "does not start with %r" % first)
        return lines
    if len(lines) != 1 + len(extra):
        problem(path, "%d lines, %d described" % (len(lines), 1 + len(extra)))
    for i, (line, rx) in enumerate(zip(lines[1:], extra), 2):
        if not re.fullmatch(rx, line):
            problem(path, "line %d %r is not %s" % (i, line, rx))
    return lines


NUM = r"-?[0-9.]+(?:e[-+][0-9]+)?"
WINDOW = r"start UTC time: \d+ - end UTC time: \d+"


def library_files(d, array):
    reg = array == "regular"
    p = lambda name: os.path.join(d, name)  # noqa: E731
    info(p("build_cic_run1.info"), array, [])
    info(p("energy_spectrum_1.info"), array, [])
    info(p("extract_efficiency1.info"), array, [])

    # cic: n, n bin lines (the first one the second at -sin^2), the curve.
    lines = lines_of(p("cic_1.dat"))
    n = int(lines[0])
    if len(lines) != n + 2:
        problem(p("cic_1.dat"), "%d lines for %d bins" % (len(lines), n))
    bins = [numbers(p("cic_1.dat"), x, 3, i + 2)
            for i, x in enumerate(lines[1:n + 1])]
    if n >= 2 and bins[0] and bins[1] and (
            bins[0][1:] != bins[1][1:] or bins[0][0] != -bins[1][0]):
        problem(p("cic_1.dat"), "the first bin line does not repeat the "
                "second at a negative sin^2")
    numbers(p("cic_1.dat"), lines[-1], 8, len(lines))

    # The spectrum: 20 bins, 6 columns, an empty bin 0 in columns 3 to 5.
    spectrum_rows = table(p("energy_spectrum_1.dat"), 6, 20)
    for i, row in enumerate(spectrum_rows):
        if row[2] == 0 and (row[3] != 0 or row[4] != 0):
            problem(p("energy_spectrum_1.dat"),
                    "bin %d without events has %g, %g" % (i + 1, *row[3:5]))
    if spectrum_rows and not math.isclose(spectrum_rows[0][0], 10 ** (18.55 if reg else 17.55),
                                 rel_tol=1e-5):
        problem(p("energy_spectrum_1.dat"), "first bin centre %g eV"
                % spectrum_rows[0][0])
    param = table(p("energy_spectrum_1.param"), 3, 201 if reg else 200)
    for a, b in zip(param, param[1:]):
        if not math.isclose(math.log10(b[0] / a[0]), 0.01, rel_tol=1e-3):
            problem(p("energy_spectrum_1.param"), "grid step at %g eV" % a[0])
            break

    # Efficiency: one file per energy bin, then the mean efficiency.
    nbins, ncurve = (10, 101) if reg else (8, 100)
    for k in range(100):
        path = p("efficiency_1_%d.dat" % k)
        lines = lines_of(path)
        if len(lines) != 1 + nbins + ncurve:
            problem(path, "%d lines, %d described"
                    % (len(lines), 1 + nbins + ncurve))
            continue
        numbers(path, lines[0], 1, 1)
        empty = True
        for i, line in enumerate(lines[1:1 + nbins], 2):
            v = numbers(path, line, 5, i)
            if v is None:
                break
            empty = empty and math.isinf(v[3])
            # 1/sqrt(N): inf exactly for a bin without events, the bins
            # whose efficiency is 0.
            if math.isinf(v[3]) != (v[2] == 0) or not 0 < v[3] <= math.inf:
                problem(path, "line %d: efficiency %g, relative error %g"
                        % (i, v[2], v[3]))
        for i, line in enumerate(lines[1 + nbins:], 2 + nbins):
            v = numbers(path, line, 3, i)
            if v is None:
                break
            # An energy bin without events: its polynomial is 0.
            if empty and v[2] != 0:
                problem(path, "line %d: P = %g in a bin without events"
                        % (i, v[2]))
                break
    for i, row in enumerate(table(p("efficiency_1.dat"), 4, 100)):
        if row[1] == 0 and row[2] != 0:
            problem(p("efficiency_1.dat"), "line %d: m = 0, error %g"
                    % (i + 1, row[2]))

    # Weather fit: 5 sec(theta) bins.
    info(p("fit_weather_coeff_run1.info"), array, [WINDOW])
    if not lines_of(p("fit_weather_coeff_run1.info"))[0].endswith(
            " - # of sec(theta) bins: 5"):
        problem(p("fit_weather_coeff_run1.info"), "no bin count 5")
    coeff = table(p("weather_coeff_run1.dat"), 9, 10)
    for b in range(len(coeff) // 2):
        lo, hi = coeff[2 * b], coeff[2 * b + 1]
        if not (math.isclose(lo[0], 1 + 0.2 * b) and
                math.isclose(hi[0], 1.2 + 0.2 * b)) or lo[1:] != hi[1:]:
            problem(p("weather_coeff_run1.dat"), "bin %d: edges %g, %g or "
                    "different values" % (b, lo[0], hi[0]))
    for i, row in enumerate(table(p("rate_run1.dat"), 5)):
        if row[0] not in range(5) or row[1] != int(row[1]) or row[1] < 0:
            problem(p("rate_run1.dat"), "line %d: bin %g, day %g"
                    % (i + 1, row[0], row[1]))
            break
    diurne = table(p("diurne_rate_run1.dat"), 4, 5 * 24)
    for i, row in enumerate(diurne):
        if row[0] != i % 24 + 0.5:
            problem(p("diurne_rate_run1.dat"), "line %d: hour %g"
                    % (i + 1, row[0]))
            break

    # Rate study: five lines, the exponent a constant 0 +/- 0.
    lines = info(p("rate_study_run_1.info"), array,
                 [WINDOW] + [r"param #%d: \(%s \+/- %s\)" % (k, NUM, NUM)
                             for k in range(3)])
    if not lines[0].endswith(" - # of sec(theta) bins: 1"):
        problem(p("rate_study_run_1.info"), "no bin count 1")
    if lines[-1:] != ["param #2: (0 +/- 0)"]:
        problem(p("rate_study_run_1.info"), "the exponent line is %r"
                % lines[-1:])
    for i, row in enumerate(table(p("event_rate_run_1.dat"), 4, 24)):
        if row[0] != i + 0.5:
            problem(p("event_rate_run_1.dat"), "line %d: hour %g"
                    % (i + 1, row[0]))
            break


def summary_files(d, array):
    path = os.path.join(d, "summary_run1.txt")
    lines = lines_of(path)
    if not lines[0].startswith("morvex-analysis summary, run 1: array " +
                               array):
        problem(path, "first line %r" % lines[0])
    start = next(i for i, x in enumerate(lines) if x.startswith("---")) + 1
    number = re.compile(r"-|%s|nan|inf" % NUM)
    rows = 0
    for i in range(start, len(lines)):
        fields = lines[i].split()
        if not fields:
            break
        rows += 1
        status = fields[-2]
        rest = fields[:-2]
        if status == "DATA" and rest[-1:] == ["NO"]:
            rest = rest[:-1]
        elif status not in ("ok", "FAILED", "SUSPECT"):
            problem(path, "line %d: status %r" % (i + 1, status))
        values = rest[-4:]
        if len(rest) < 5 or not all(number.fullmatch(v) for v in values):
            problem(path, "line %d: value, uncertainty, injected, pull %r"
                    % (i + 1, values))
    if rows == 0:
        problem(path, "no table rows")
    path = os.path.join(d, "summary_run1.json")
    with open(path, encoding="utf-8") as f:
        j = json.load(f)
    listed = {os.path.basename(x) for x in j["output_files"]}
    for name in listed - set(os.listdir(d)):
        problem(path, "lists %s, which is not in the folder" % name)
    if j["provenance"]["workers"] < 1:
        problem(path, "a run with pseudo-experiments reports %d workers"
                % j["provenance"]["workers"])
    if os.path.exists(os.path.join(d, "run1.incomplete")):
        problem(d, "run1.incomplete is left after the run")
    for name in os.listdir(d):
        full = os.path.join(d, name)
        if name.endswith(".png"):
            with open(full, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    problem(full, "not a PNG picture")
        if name == "report.html":
            with open(full, encoding="utf-8") as f:
                page = f.read()
            if not page.startswith("<!DOCTYPE html>") or "<script" in page:
                problem(full, "not a static page")


def partial_file(path):
    lines = lines_of(path)
    if lines[:1] != ["# morvex-analysis partial file"]:
        problem(path, "header %r" % lines[:1])
    records = [x for x in lines if not x.startswith("#")]
    if "# index rawFitOk unfoldOk nRaw rawFlux... nFlux flux..." not in lines:
        problem(path, "no column line")
    for x in lines[1:]:
        if x.startswith("#") and not re.match(
                r"# (identity \S+ \S.*|index .*|end \d+ records [0-9a-f]{64})$",
                x):
            problem(path, "comment line %r" % x)
    for x in records:
        f = x.split(" ")
        ok = len(f) == 4 + 20 + 1 + 20 and f[1] in "01" and f[2] in "01" \
            and f[3] == "20" and f[24] == "20"
        if not ok:
            problem(path, "record %r..." % x[:60])
    end = lines[-1].split(" ")
    digest = hashlib.sha256("".join(x + "\n" for x in records).encode())
    if end[:2] != ["#", "end"] or end[2] != str(len(records)) or \
            end[4] != digest.hexdigest():
        problem(path, "end record %r for %d records" % (lines[-1],
                                                         len(records)))


def data_tree(d):
    p = lambda name: os.path.join(d, name)  # noqa: E731
    for array in ("regular", "infill"):
        path = p("eventlists/events_%s.bz2" % array)
        for i, line in enumerate(lines_of(path)[:200], 1):
            if len(line.split(" ")) != 50:
                problem(path, "line %d has %d columns" % (i, len(line.split())))
                break
    for i, line in enumerate(lines_of(p("weather/utctprh.dat"))[:500], 1):
        if len(line.split()) != 9:
            problem(p("weather/utctprh.dat"), "line %d: %r" % (i, line))
            break
    coeffs = [x.split() for x in lines_of(p("weather/WeatherCoeffs.dat"))]
    if [len(x) for x in coeffs] != [2] + [3] * 10:
        problem(p("weather/WeatherCoeffs.dat"), "not 2 + 10 x 3 numbers")
    for name in ("BadPeriods_010104_300915.dat",
                 "InfillBadPeriods_010808_300915.dat"):
        for line in lines_of(p("badperiods/" + name)):
            f = line.split()
            if len(f) != 16 or not all(re.fullmatch(r"\d+", x) for x in f) \
                    or int(f[8]) < int(f[0]):
                problem(p("badperiods/" + name), "line %r" % line)
                break
    for folder, rx, fields in (
            ("hexagons", r"HexagonsMn_\d{4}_(\d{2}|nocor)\.out\.bz2", 4),
            ("hexagons_infill", r"Infill_HexagonsHr_\d{4}\.out\.bz2", 3)):
        names = sorted(os.listdir(p(folder)))
        for name in names:
            if not re.fullmatch(rx, name):
                problem(p(folder), "archive %s" % name)
        for line in lines_of(p(folder + "/" + names[0]))[:100]:
            if len(line.split()) != fields:
                problem(p(folder + "/" + names[0]), "line %r" % line)
                break
    if not any(x.endswith("_nocor.out.bz2") for x in os.listdir(p("hexagons"))):
        problem(p("hexagons"), "no archive to skip (_nocor)")
    truth = lines_of(p("truth.txt"))
    keys = {}
    for line in truth[1:]:
        m = re.fullmatch(r"(\S+) = (\S+)", line)
        if not m:
            problem(p("truth.txt"), "line %r is not name = value" % line)
            continue
        keys[m.group(1)] = float(m.group(2))
    described = ["seed", "utc_start", "utc_end", "weather.p0", "weather.rho0",
                 "weather.strength", "trigger.modulated"]
    for a in ("regular", "infill"):
        npar = 6 if a == "regular" else 2
        described += [a + "." + k for k in (
            ["events", "exposure", "cic.a", "cic.b", "cic.c",
             "efficiency.zenith_scale", "selected_fraction",
             "exposure_until_day1"] +
            ["spectrum.p%d" % i for i in range(npar)] +
            ["raw_spectrum.p%d" % i for i in range(npar)] +
            ["efficiency.p%d" % i for i in range(3)] +
            ["weather.%s%d" % (w, k) for w in ("alpha_p", "alpha_rho",
                                               "beta_rho") for k in range(5)] +
            ["raw_flux.bin%d" % i for i in range(1, 21)])]
    for k in described:
        if k not in keys:
            problem(p("truth.txt"), "no %s" % k)
    listed = lines_of(p("simulated-files.txt"))
    for name in listed[1:]:
        if not os.path.isfile(p(name)):
            problem(p("simulated-files.txt"), "lists %s, not in the tree"
                    % name)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    data, regular, infill, shard = argv
    data_tree(data)
    for d, array in ((regular, "regular"), (infill, "infill")):
        library_files(d, array)
        summary_files(d, array)
    for name in os.listdir(shard):
        if re.fullmatch(r"pseudo_run1_\d+of\d+\.txt", name):
            partial_file(os.path.join(shard, name))
    if PROBLEMS:
        print("check-output-contents: files that differ from "
              "docs/output-files.md:")
        for x in PROBLEMS:
            print("  " + x)
        return 1
    print("check-output-contents: every file read as described")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
