#!/usr/bin/env python3
"""Validates summary_run<run>.json files against docs/summary.schema.json.

Usage: validate-summary.py SCHEMA FILE...

Besides the schema, checks what a schema cannot say: every covariance matrix
is square with one row per variable parameter and symmetric, a parameter
list names each row, a pull agrees with value, injected value and
uncertainty, and the exit status agrees with the steps.
"""
import json
import math
import sys

try:
    import jsonschema
except ImportError:
    sys.exit("validate-summary: python3-jsonschema is missing "
             "(scripts/install-deps installs it)")


def check_extra(path, d):
    errors = []
    for f in d["fits"]:
        cov, n = f["covariance"], f["free_parameters"]
        if cov is not None:
            if len(cov) != n or any(len(row) != n for row in cov):
                errors.append("fit %s: covariance is not %d x %d"
                              % (f["name"], n, n))
            else:
                for i in range(n):
                    for j in range(i):
                        a, b = cov[i][j], cov[j][i]
                        if (a is None) != (b is None) or (
                                a is not None and
                                abs(a - b) > 1e-9 * max(abs(a), abs(b), 1e-300)):
                            errors.append("fit %s: covariance not symmetric"
                                          % f["name"])
        if f["parameters"] and len(f["parameters"]) != n:
            errors.append("fit %s: %d parameter names for %d parameters"
                          % (f["name"], len(f["parameters"]), n))
        if f["ndf"] != f["points"] - f["free_parameters"] and \
                f["status"] not in ("not run", "NO DATA"):
            errors.append("fit %s: ndf is not points - free parameters"
                          % f["name"])
    for q in d["quantities"]:
        if q["pull"] is not None:
            if None in (q["value"], q["injected"], q["uncertainty"]) or \
                    q["uncertainty"] <= 0:
                errors.append("quantity %s: a pull without its inputs"
                              % q["name"])
            else:
                d_ = q["value"] - q["injected"]
                # With a MINOS interval the pull divides by the side that
                # faces the injected value.
                if "minos_lower" in q:
                    want = d_ / (-q["minos_lower"] if d_ > 0
                                 else q["minos_upper"])
                else:
                    want = d_ / q["uncertainty"]
                if not math.isclose(want, q["pull"], rel_tol=1e-6,
                                    abs_tol=1e-9):
                    errors.append("quantity %s: pull %g, expected %g"
                                  % (q["name"], q["pull"], want))
    # A SUSPECT step has a result with a doubt: it has not failed.
    failed = [s["name"] for s in d["steps"]
              if s["run"] and s["status"] not in ("ok", "SUSPECT")]
    if failed != d["failed_steps"]:
        errors.append("failed_steps %s, steps say %s"
                      % (d["failed_steps"], failed))
    if (d["exit_status"] == 0) != (not failed and
                                   not d["input_health"]["incomplete_files"]):
        errors.append("exit status %d does not match the steps"
                      % d["exit_status"])
    return ["%s: %s" % (path, e) for e in errors]


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    with open(argv[0]) as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    validator = cls(schema)
    errors = []
    for path in argv[1:]:
        with open(path) as f:
            d = json.load(f)
        errs = sorted(validator.iter_errors(d), key=lambda e: list(e.path))
        errors += ["%s: %s at /%s" % (path, e.message,
                                      "/".join(str(p) for p in e.path))
                   for e in errs]
        if not errs:
            errors += check_extra(path, d)
    if errors:
        print("\n".join(errors))
        return 1
    print("validate-summary: %d file(s) valid" % (len(argv) - 1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
