"""The look of MorvexTools' pictures, shared by scripts/plot-results,
scripts/calibrate and the examples: matplotlib on the Agg backend (no
display needed), one set of colours and fonts, points with error bars that
stay readable on log axes, and files (PNG pictures, report pages) written
without following links. Importing it needs no matplotlib; pyplot() does.

    import morvex_style as style
    plt = style.pyplot()
    fig, ax = plt.subplots()
    style.points(ax, x, y, err, label="data")
    style.save(fig, "picture.png")
"""
import os
import sys


def matplotlib():
    """matplotlib on the Agg backend (in a notebook, on the notebook's own,
    which shows the figures). Without it in this interpreter
    (another python3 first on the PATH: pyenv, a bare virtual environment)
    a script runs again from its start under Debian's interpreter, which
    has Debian's matplotlib (scripts/install-deps): call it before any
    work."""
    try:
        import matplotlib as mpl
    except ImportError:
        debian = "/usr/bin/python3"
        script = sys.argv[0] if sys.argv else ""
        if (os.path.isfile(script) and os.access(debian, os.X_OK) and
                os.path.realpath(sys.executable) !=
                os.path.realpath(debian)):
            sys.stdout.flush()
            sys.stderr.flush()
            os.execv(debian, [debian] + sys.argv)
        raise
    if "ipykernel" not in sys.modules:  # a notebook keeps its own backend
        mpl.use("Agg")
    return mpl


DATA = "#1f4e9c"      # measured points
MODEL = "#d95f02"     # fitted curves
TRUTH = "#1b9e77"     # injected values
HISTOGRAM = "#4a78b5"
NORMAL = "#c0392b"    # the unit normal curve of the pull histograms

RC = {
    "font.size": 11,
    "axes.titlesize": 11,
    "legend.fontsize": 9,
    "legend.framealpha": 0.9,
    "axes.grid": True,
    "grid.alpha": 0.35,
    "grid.linestyle": ":",
    "figure.dpi": 100,
    "savefig.dpi": 100,
    "lines.linewidth": 2,
    "errorbar.capsize": 2.5,
}


def pyplot():
    """matplotlib.pyplot with the house style applied."""
    matplotlib()
    import matplotlib.pyplot as plt
    plt.rcParams.update(RC)
    return plt


def points(ax, x, y, err, bottom=None, color=DATA, size=4, label=None,
           xerr=None):
    """Points with symmetric vertical error bars. A bar whose lower end
    falls at or below `bottom` (the axis' lower limit; a bin of one event on
    a log axis, whose error equals its value) is drawn down to the axis edge
    without a cap, so no cap is left floating below the point (with the
    axis' limit set to `bottom`, the bar runs to the frame). On a log axis
    without `bottom`, such bars end at a third of the lowest point or bar
    end."""
    x, y, err = list(x), list(y), list(err)
    if not x:
        return
    floor = None
    if bottom is None and ax.get_yscale() == "log":
        # Cut bars end at a third of the lowest point or bar end.
        ends = [v for v in y + [yi - ei for yi, ei in zip(y, err)] if v > 0]
        bottom = floor = min(ends) / 3 if ends else 0.0
    caps = [bottom is None or yi - ei > bottom for yi, ei in zip(y, err)]
    low = [yi - ei if c else floor if floor else ax_floor(bottom, yi)
           for yi, ei, c in zip(y, err, caps)]
    high = [yi + ei for yi, ei in zip(y, err)]
    ax.vlines(x, low, high, colors=color, linewidth=1.2, zorder=2)
    capx = [xi for xi, c in zip(x, caps) if c]
    ax.plot(capx, [lo for lo, c in zip(low, caps) if c], "_", color=color,
            markersize=6, zorder=2)
    ax.plot(x, high, "_", color=color, markersize=6, zorder=2)
    if xerr is not None:
        xerr = list(xerr)
        ax.hlines(y, [a - b for a, b in zip(x, xerr)],
                  [a + b for a, b in zip(x, xerr)], colors=color,
                  linewidth=1.2, zorder=2)
    ax.plot(x, y, "o", color=color, markersize=size, label=label, zorder=3)


def upper_limits(ax, x, y, color=DATA, label=None, depth=0.6):
    """Upper limits: a bar at each limit and an arrow down from it over
    `depth` of its value (on a log axis, down to (1 - depth) times it)."""
    x, y = list(x), list(y)
    if not x:
        return
    ends = [v * (1 - depth) for v in y]
    ax.plot(x, y, "_", color=color, markersize=9, zorder=2)
    ax.vlines(x, ends, y, colors=color, linewidth=1.2, zorder=2)
    ax.plot(x, ends, "v", color=color, markersize=6, label=label, zorder=3)


def ax_floor(bottom, y):
    """Where a bar cut at the axis edge ends: far below any drawn range, so
    that it runs to the frame (on a log axis a tiny positive number)."""
    if bottom > 0:
        return bottom
    return y * 1e-6 if y > 0 else bottom


def legend(ax, **kw):
    ax.legend(frameon=True, **kw)


def _exclusive(path, mode=0o644):
    """A new file beside `path`: (descriptor, its name). Created with
    O_EXCL|O_NOFOLLOW, so nothing existing is opened or followed."""
    folder, name = os.path.split(os.path.abspath(path))
    for k in range(1000):
        tmp = os.path.join(folder, ".%s.%d.%d.tmp" % (name, os.getpid(), k))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                         os.O_NOFOLLOW, mode)
            return fd, tmp
        except FileExistsError:
            continue
    raise OSError("no temporary file could be made in %s" % folder)


def write_file(path, write, binary=False):
    """Writes `path` through write(f) into a new temporary file of the same
    folder, then renames it over the name: a link planted at the name is
    replaced, never followed; a failed write leaves the old file."""
    fd, tmp = _exclusive(path)
    try:
        with os.fdopen(fd, "wb" if binary else "w",
                       **({} if binary else {"encoding": "utf-8"})) as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_text(path, text):
    write_file(path, lambda f: f.write(text))


def save(fig, path, dpi=None):
    """The figure as a PNG at `path` (written as write_file does), then
    closed."""
    import matplotlib.pyplot as plt
    try:
        write_file(path, lambda f: fig.savefig(f, format="png", dpi=dpi),
                   binary=True)
    finally:
        plt.close(fig)
