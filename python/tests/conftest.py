"""Fixtures of the morvextools suite: one small simulated data tree per
session, and the results of the C++ reference program on it."""
import os
import pathlib
import subprocess

import pytest

import morvextools as mt

BUILD = pathlib.Path(os.environ.get("MORVEX_BUILD_DIR", "build"))
REFERENCE = os.environ.get("MORVEX_PYTHON_REFERENCE",
                           str(BUILD / "python" / "morvex-python-reference"))
# The window of the simulated tree; reference.cc uses the same constants.
UTC_START, UTC_END = 1167609600, 1199145600


@pytest.fixture(scope="session")
def tree(tmp_path_factory):
    """A simulated tree of one year, 20000 regular and 3000 infill events,
    set as the module's directories (output in a folder of its own)."""
    root = tmp_path_factory.mktemp("tree")
    subprocess.run([str(BUILD / "morvex-simulate"), "--output", str(root),
                    "--years", "1", "--events", "20000", "--infill-events",
                    "3000", "--seed", "3"], check=True,
                   stdout=subprocess.DEVNULL)
    out = tmp_path_factory.mktemp("output")
    mt.use_data_tree(root, output=out)
    mt.Array = mt.kRegular
    mt.UTCStart, mt.UTCEnd = UTC_START, UTC_END
    # The reference program fits the cubic term: the regular curve's default
    # c, and so the energies the reader assigns, depend on it.
    mt.CICData.UseC = True
    return root


def parse_results(text):
    """'key v v v' lines into {key: [floats]}; 'event' lines into a list."""
    results = {"event": []}
    for line in text.splitlines():
        fields = line.split()
        if not fields or not fields[0].replace("_", "").isalnum():
            continue
        if fields[0][0] in "-\t" or len(fields) < 2:
            continue
        try:
            values = [float(v) for v in fields[1:]]
        except ValueError:
            continue
        if fields[0] == "event":
            results["event"].append(values)
        else:
            results[fields[0]] = values
    return results


def run_and_parse(command, tmp):
    (tmp / "scratch").mkdir()
    (tmp / "out").mkdir()
    done = subprocess.run(command + [str(tmp / "scratch"), str(tmp / "out")],
                          check=True, capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C"))
    return parse_results(done.stdout)


@pytest.fixture(scope="session")
def reference(tree, tmp_path_factory):
    """Results of the C++ reference sequence on the tree."""
    return run_and_parse([REFERENCE, str(tree)],
                         tmp_path_factory.mktemp("reference"))


@pytest.fixture(scope="session")
def python_chain(tree, tmp_path_factory):
    """Results of the same sequence through the module, in a fresh
    interpreter (the library's process-wide state starts as in the C++ run)."""
    import sys
    chain = pathlib.Path(__file__).with_name("chain.py")
    return run_and_parse([sys.executable, str(chain), str(tree)],
                         tmp_path_factory.mktemp("chain"))
