"""The pictures' fixes, on small made-up output files: a bin of one event
draws no cap floating below its point, the rate plot's weekly means carry
error bars and its y range holds every point with its bar, and the pull
histograms of calibrate have labelled axes. The figures are caught before
they are written (morvex_style.save)."""
import importlib.machinery
import importlib.util
import math
import os
import sys

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "scripts")
sys.path.insert(0, SCRIPTS)
import morvex_style  # noqa: E402


def load(name):
    loader = importlib.machinery.SourceFileLoader(
        name.replace("-", "_"), os.path.join(SCRIPTS, name))
    found = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


@pytest.fixture
def figures(monkeypatch):
    caught = {}

    def save(fig, path, dpi=None):
        caught[os.path.basename(path)] = fig
    monkeypatch.setattr(morvex_style, "save", save)
    return caught


def write(folder, name, rows):
    with open(os.path.join(folder, name), "w") as f:
        for r in rows:
            f.write("  ".join("%.6g" % v for v in r) + "\n")


def lower_caps(ax):
    """The y values of the '_' markers (caps) drawn below points."""
    points = [l for l in ax.lines if l.get_marker() == "o"]
    ys = [y for l in points for y in l.get_ydata()]
    caps = [y for l in ax.lines if l.get_marker() == "_" for y in l.get_ydata()]
    return [c for c in caps if c < min(ys)]


def test_a_bin_of_one_event_has_no_cap_below_its_point(tmp_path, figures):
    plot = load("plot-results")
    # Twenty bins of 0.1 in log10(E); flux ~ E^-3 with sqrt(n) errors; bin
    # 12 holds one event (error = value), the last ones none.
    rows = []
    for i in range(20):
        e = 10 ** (18.55 + 0.1 * i)
        n = max(0, int(4000 * 10 ** (-0.25 * i)))
        n = 1 if i == 12 else (0 if i > 14 else n)
        j = n * 1e-18 / (e * 1e-18) ** 3 * 1e-3
        err = j / math.sqrt(n) if n else 0.0
        rows.append((e, 1.0, j, err, j, err))
    write(str(tmp_path), "energy_spectrum_1.dat", rows)
    p = plot.Plotter(str(tmp_path), "1")
    plot.spectrum_plot(p, "regular", None)
    fig = figures["spectrum_1.png"]
    raw = fig.axes[0]
    bottom = raw.get_ylim()[0]
    # The one-event bin's bar runs down to the frame; the only caps at its
    # energy are above its point (the bar's upper end).
    x = rows[12][0]
    bars = [seg for coll in raw.collections for seg in coll.get_segments()
            if abs(seg[0][0] - x) < 1e-3 * x]
    assert len(bars) == 1 and bars[0][:, 1].min() <= bottom
    point = [y for l in raw.lines if l.get_marker() == "o"
             for xx, y in zip(l.get_xdata(), l.get_ydata())
             if abs(xx - x) < 1e-3 * x]
    caps = [y for l in raw.lines if l.get_marker() == "_"
            for xx, y in zip(l.get_xdata(), l.get_ydata())
            if abs(xx - x) < 1e-3 * x]
    assert len(point) == 1 and caps and all(c > point[0] for c in caps)
    # No cap anywhere lies below the frame.
    assert all(y >= bottom for l in raw.lines if l.get_marker() == "_"
               for y in l.get_ydata())


def test_style_points_draw_no_cap_where_a_bar_reaches_the_bottom():
    plt = morvex_style.pyplot()
    fig, ax = plt.subplots()
    ax.set_yscale("log")
    morvex_style.points(ax, [1, 2, 3], [5.0, 1.0, 8.0], [1.0, 1.0, 2.0],
                        bottom=0.5)
    ax.set_ylim(0.5, 20)
    caps = sorted(y for l in ax.lines if l.get_marker() == "_"
                  for y in l.get_ydata())
    # Upper caps at 6, 2, 10; lower caps at 4 and 6 only (the middle bar
    # reaches zero, below the bottom).
    assert caps == [2.0, 4.0, 6.0, 6.0, 10.0]
    plt.close(fig)


def test_rate_plot_has_weekly_error_bars_and_holds_every_point(tmp_path, figures):
    plot = load("plot-results")
    days = []
    for d in range(1, 71):
        observed = 0.0045 + (0.004 if d == 30 else 0.0)  # one wild day
        days.append((0, d, 0.0044, observed, 0.0012))
    write(str(tmp_path), "rate_run1.dat", days)
    write(str(tmp_path), "event_rate_run_1.dat",
          [(h + 0.5, 0.010, 0.0102 + (0.003 if h == 5 else 0), 0.0004)
           for h in range(24)])
    p = plot.Plotter(str(tmp_path), "1")
    plot.rate_plot(p)
    weekly, hourly = figures["rate_1.png"].axes[:2]
    bars = [seg for coll in weekly.collections for seg in coll.get_segments()]
    assert len(bars) == 11  # one bar per week (days 1 ... 70)
    lo, hi = weekly.get_ylim()
    assert all(lo <= s[:, 1].min() and s[:, 1].max() <= hi for s in bars)
    # The week of the wild day: its mean with the error of the mean.
    week = [d[3] for d in days if 28 <= d[1] < 35]
    mean = sum(week) / len(week)
    err = math.sqrt(sum(d[4] ** 2 for d in days if 28 <= d[1] < 35)) / len(week)
    assert any(abs(s[0][1] - (mean - err)) < 1e-12 and
               abs(s[1][1] - (mean + err)) < 1e-12 for s in bars)
    hbars = [seg for coll in hourly.collections for seg in coll.get_segments()]
    lo, hi = hourly.get_ylim()
    assert all(lo <= s[:, 1].min() and s[:, 1].max() <= hi for s in hbars)


def test_pull_histograms_have_labelled_axes(tmp_path, figures):
    calibrate = load("calibrate")
    calibrate.HAVE_MATPLOTLIB = True
    quantities = {"attenuation curve a": {"pulls": [0.1, -0.5, 1.2, 7.0]},
                  "alpha_rho[0]": {"pulls": [-1.0, 0.3]}}
    # A link planted at the data file's name is replaced, not followed.
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    (tmp_path / "pulls_regular.dat").symlink_to(victim)
    calibrate.plot("regular", quantities, list(quantities), str(tmp_path))
    assert victim.read_text() == "precious\n"
    assert not (tmp_path / "pulls_regular.dat").is_symlink()
    fig = figures["pulls_regular.png"]
    shown = [ax for ax in fig.axes if ax.get_visible()]
    assert len(shown) == 2
    for ax in shown:
        assert ax.get_xlabel() == "pull"
        assert ax.get_ylabel() == "data sets"
    # The pulls drawn, clipped to the histogram's range, are kept beside it.
    text = (tmp_path / "pulls_regular.dat").read_text()
    assert "# attenuation curve a\n0.1\n-0.5\n1.2\n4.99\n" in text


def test_values_that_are_not_numbers_are_neither_points_nor_limits(tmp_path, figures):
    # A failed unfolding leaves nan in its columns: the raw panel is drawn
    # as usual, the unfolded one shows no point and no upper limit.
    plot = load("plot-results")
    rows = []
    for i in range(20):
        e = 10 ** (18.55 + 0.1 * i)
        n = 0 if i > 12 else int(3000 * 10 ** (-0.25 * i)) + 1
        j = n * 1e-21 / (e * 1e-18) ** 3
        rows.append((e, 1.0, j, j / math.sqrt(n) if n else 0.0,
                     float("nan"), float("nan")))
    write(str(tmp_path), "energy_spectrum_1.dat", rows)
    p = plot.Plotter(str(tmp_path), "1")
    plot.spectrum_plot(p, "regular", None)
    raw, unfolded = figures["spectrum_1.png"].axes[0], figures["spectrum_1.png"].axes[1]
    assert [l for l in raw.lines if l.get_marker() == "o"]
    assert [l for l in raw.lines if l.get_marker() == "v"]  # the empty bins
    assert not [l for l in unfolded.lines if l.get_marker() in ("o", "v")]
