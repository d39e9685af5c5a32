"""Runs every kind of fatal path of the module a few times on a data tree;
used by check-fatal-leaks.sh under a leak checker. Usage: fatal_leaks.py
DATA-TREE REPEATS"""
import gc
import sys

import morvextools as mt

START, END = 1167609600, 1199145600


def main(tree, repeats):
    mt.use_data_tree(tree)
    events = mt.read_events("events_regular", utc_start=START, utc_end=END)
    cases = [
        (lambda: None, lambda o: mt.read_events("missing")),
        (lambda: None, lambda o: mt.EnergySpectrum(7)),
        (lambda: None, lambda o: mt.Efficiency(5)),
        (lambda: mt.EnergySpectrum(1), lambda s: s.Unfold()),
        (lambda: mt.EnergySpectrum(1),
         lambda s: s.BuildRawSpectrum(events, START, END, True)),
        (lambda: mt.CICMaker(1), lambda c: c.Run(mt.empty_events(10), 0.)),
        (lambda: mt.EventRate(1, START, END, 1.5, events, 1000.),
         lambda r: r.Fit(events)),
    ]
    for _ in range(repeats):
        for make, call in cases:
            obj = make()
            try:
                call(obj)
                sys.exit("a fatal path did not raise")
            except mt.FatalError:
                pass
            del obj
            gc.collect()
    print("fatal paths done")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
