"""MorvexTools from Python: events as numpy arrays, the tools as classes.

Quick start::

    import morvextools as mt
    mt.use_data_tree("demo/data")          # the layout morvex-simulate writes
    mt.Array = mt.kRegular                 # the reader's class-level settings
    events = mt.read_events("events_regular")
    cic = mt.CICMaker(mt.kRegular)
    cic.Run(events, 10.)

Names follow the library: classes, methods and class-level settings keep
their C++ names, results are properties named after the members without the
leading underscore (``spectrum.RawParam`` is ``_RawParam``), histograms come
as ``(contents, edges)`` arrays, fit outcomes are ``FitOutcome`` records
named after their member with ``Outcome`` appended (``cic.FitOutcome``,
``spectrum.RawFitOutcome``), and an event array has one field per
``MorvexEvent`` member (``events["S1000"]``).

Arrays: a property's array is a read-only snapshot of the object's data
(a write into it raises; ``.copy()`` gives one of one's own); a method's
result is a fresh writeable array. The tools that change the caller's
events in place (``CICMaker.Run`` sorts them, ``EnergyTagger.SRefToEnergy``
and the corrections fill fields) refuse a read-only array with
``ValueError``; pass ``events.copy()`` to keep the original.

Settings: the reader's settings are module attributes (``mt.T5 = 4``),
checked when they are set: a value the library does not know raises
``ValueError`` naming the setting and the values it allows, a whole number
may be given as a float (``1.2e9``) but not a fraction, and assigning a
name that looks like a setting but is none (``mt.UTCstart``) raises
``AttributeError``. A library message (one source and format, whatever
its values) is shown at most ``DEFAULT_REPEAT_LIMIT`` times (``set_message_repeat_limit`` changes it).

Threads: the library is single-threaded. The module runs one library call
at a time (a module-wide lock): calls, result properties, settings and the
destruction of the library's objects all take it. During a call the GIL is
released, so other Python threads go on, but a second library call waits
for the first. An object set as a shared setting (``SharedWeather``,
``SharedHexagons``) is kept alive while it is set.

Interruptions: Ctrl-C during a call that shows progress (reading an event
list, loading the hexagon data) raises ``KeyboardInterrupt`` within a
fraction of a second; the call is abandoned, the settings of a
``read_events`` call are restored, and the module and the objects not being
built stay usable. Other calls see Ctrl-C when they return.

Failures: a fatal message of the library raises ``FatalError`` (its
``source`` and ``text`` attributes hold the method and the message) and the
interpreter goes on; the object whose operation failed stays destroyable,
but its results are not to be used. Warnings and information go to the
library's console output, or to Python's ``logging`` after
``use_logging()``.
"""

import atexit
import difflib
import logging as _logging
import os
import pathlib
import shutil
import sys
import tempfile
import types

from . import _core
from ._core import (  # noqa: F401  (re-exported)
    CICData,
    CICMaker,
    CICValue,
    DEFAULT_REPEAT_LIMIT,
    Efficiency,
    EfficiencyData,
    EnergySpectrum,
    EnergyTagger,
    EventRate,
    FatalError,
    FitOutcome,
    GMFCorrector,
    HexagonData,
    PseudoExperiment,
    ReadPseudoExperiments,
    WeatherCoeffFitter,
    WeatherCorrector,
    WeatherData,
    WritePseudoExperiments,
    event_dtype,
    flush_repeated_messages,
    kAFD,
    kBFD,
    kCICRefAngle,
    kEMin,
    kFitFailed,
    kFitNoData,
    kFitNotRun,
    kFitOk,
    kInfill,
    kRegular,
    kThetaMax,
    seed,
    set_message_repeat_limit,
    set_progress_terminal_only,
    to_events,
)

__version__ = _core.__version__

# Every public name of the package: the classes, functions and constants of
# the compiled part and the Python layer's own. The reader's settings
# (READER_SETTINGS, SharedWeather) are not among them: they are read and set
# as attributes of the module (mt.T5 = 4), and a star import would copy
# their values at import time into names that setting does not change.
__all__ = [
    # classes and records
    "CICData", "CICMaker", "Efficiency", "EfficiencyData", "EnergySpectrum",
    "EnergyTagger", "EventRate", "FatalError", "FitOutcome", "GMFCorrector",
    "HexagonData", "PseudoExperiment", "WeatherCoeffFitter",
    "WeatherCorrector", "WeatherData",
    # functions
    "CICValue", "ReadPseudoExperiments", "WritePseudoExperiments",
    "directories", "empty_events", "flush_repeated_messages",
    "last_read_counts", "read_events", "run_analysis", "seed",
    "set_directories", "set_message_repeat_limit",
    "set_progress_terminal_only", "to_events", "use_data_tree",
    "use_logging",
    # constants
    "DEFAULT_REPEAT_LIMIT", "READER_SETTINGS", "event_dtype", "kAFD", "kBFD",
    "kCICRefAngle", "kEMin", "kFitFailed", "kFitNoData", "kFitNotRun",
    "kFitOk", "kInfill", "kRegular", "kThetaMax",
]

# ---------------------------------------------------------------------------
# Directories
# ---------------------------------------------------------------------------

_DIRECTORIES = {
    "event_list": "gEventListDir",
    "weather": "gWeatherDir",
    "bad_period": "gBadPeriodDir",
    "hexagon": "gHexagonDir",
    "hexagon_t3cor": "gHexagonT3CorDir",
    "scratch": "gScratchDir",
    "output": "gOutputDir",
}


def _folder(path):
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("a folder is a str or a pathlib.Path")
    return text if text.endswith("/") else text + "/"


def set_directories(**folders):
    """Sets the library's directory settings; each keyword is optional.

    Keywords: event_list, weather, bad_period, hexagon, hexagon_t3cor,
    scratch, output (str or pathlib.Path; a trailing slash is added where
    missing)."""
    for key in folders:
        if key not in _DIRECTORIES:
            raise TypeError(f"unknown directory setting {key!r}; "
                            f"known: {', '.join(_DIRECTORIES)}")
    for key, value in folders.items():
        _core._set_directory(_DIRECTORIES[key], _folder(value))


def directories():
    """The directory settings as a dict with the keywords of set_directories."""
    return {key: _core._get_directory(name)
            for key, name in _DIRECTORIES.items()}


_private_scratch = []


def _remove_private_scratch():
    while _private_scratch:
        shutil.rmtree(_private_scratch.pop(), ignore_errors=True)


atexit.register(_remove_private_scratch)


def use_data_tree(path, output=None, scratch=None):
    """Sets the directories from a data tree in the layout that
    morvex-simulate writes: eventlists/, weather/, badperiods/, hexagons/,
    hexagons_infill/. The scratch folder is a private temporary folder
    (removed when the interpreter ends) unless one is given; the output
    folder is set when given."""
    root = pathlib.Path(path)
    if not root.is_dir():
        raise FileNotFoundError(f"data tree {root} not found")
    if scratch is None:
        if not _private_scratch:
            _private_scratch.append(tempfile.mkdtemp(prefix="morvextools-"))
        scratch = _private_scratch[0]
    folders = dict(event_list=root / "eventlists", weather=root / "weather",
                   bad_period=root / "badperiods", hexagon=root / "hexagons",
                   hexagon_t3cor=root / "hexagons_infill", scratch=scratch)
    if output is not None:
        os.makedirs(output, exist_ok=True)
        folders["output"] = output
    set_directories(**folders)


# ---------------------------------------------------------------------------
# The reader
# ---------------------------------------------------------------------------

# The reader's class-level settings (IoMorvex::...), as module attributes
# and as keywords of read_events (library name or its snake_case form).
READER_SETTINGS = ("Array", "T5", "UTCStart", "UTCEnd", "QualityWeatherData",
                   "UseWeatherCorrections", "UseGMFCorrections",
                   "UseCICEnergyDependence")
_SNAKE = {"array": "Array", "t5": "T5", "utc_start": "UTCStart",
          "utc_end": "UTCEnd", "quality_weather_data": "QualityWeatherData",
          "use_weather_corrections": "UseWeatherCorrections",
          "use_gmf_corrections": "UseGMFCorrections",
          "use_cic_energy_dependence": "UseCICEnergyDependence"}


def _setting_names(settings):
    """Library names of read_events keywords (the library name or its
    snake_case form); an unknown keyword raises TypeError."""
    names = {}
    for key, value in settings.items():
        name = _SNAKE.get(key, key)
        if name not in READER_SETTINGS:
            raise TypeError(f"unknown reader setting {key!r}; known: "
                            f"{', '.join(READER_SETTINGS)} "
                            f"(or {', '.join(_SNAKE)})")
        if name in names:
            raise TypeError(f"reader setting {name} given twice")
        names[name] = value
    return names


_last_counts = {}


def read_events(list_name, theta_cut=0.0, **settings):
    """Reads the event list gEventListDir + list_name + ".bz2" and returns
    the selected, corrected and energy-tagged events as a numpy structured
    array (dtype event_dtype).

    Keywords set the reader's class-level settings for this call only
    (Array, T5, UTCStart, UTCEnd, QualityWeatherData, UseWeatherCorrections,
    UseGMFCorrections, UseCICEnergyDependence, or array, t5, utc_start, ...);
    the module attributes of the same names set them for good. Values are
    checked as the module attributes are (ValueError naming the setting and
    what it allows); a window that ends before it starts is refused. The
    settings are applied, the list read and the settings restored while no
    other thread can run the library. A zenith cut of 0 means the array's
    kThetaMax. Raises FatalError when the library cannot read the list, and
    KeyboardInterrupt promptly on Ctrl-C."""
    names = _setting_names(settings)
    events, counts = _core._read_events(os.fspath(list_name),
                                        float(theta_cut), names)
    _last_counts.clear()
    _last_counts.update(counts)
    return events


def last_read_counts():
    """Input accounting of the last read_events: selected events and, where
    the library keeps them, lines read and lines skipped per reason."""
    return dict(_last_counts)


def empty_events(n=0):
    """A zero-filled event array of n events (to build events by hand)."""
    import numpy
    return numpy.zeros(n, dtype=event_dtype)


# ---------------------------------------------------------------------------
# Messages
# ---------------------------------------------------------------------------

_LEVELS = {0: _logging.INFO, 1: _logging.INFO, 2: _logging.WARNING,
           3: _logging.CRITICAL}
_logger = [None]


def _log(level, source, text):
    logger = _logger[0]
    if logger is None:
        return
    if source and level != 0:
        logger.log(_LEVELS.get(level, _logging.INFO), "%s: %s", source, text,
                   extra={"morvex_source": source})
    else:
        logger.log(_LEVELS.get(level, _logging.INFO), "%s", text,
                   extra={"morvex_source": source})


def use_logging(on=True, logger="morvextools"):
    """Routes the library's messages to Python's logging (on=True: plain and
    info lines at INFO, warnings at WARNING, a fatal message at CRITICAL
    before FatalError is raised), or back to the library's own console
    output (on=False, the default state). logger: a name or a Logger."""
    if not on:
        _core._route_messages(None)
        _logger[0] = None
        return
    _logger[0] = (logger if isinstance(logger, _logging.Logger)
                  else _logging.getLogger(logger))
    _core._route_messages(_log)


def _unroute_at_exit():
    # The counts of messages held back by the repeat limit are shown before
    # the process ends, where the messages go.
    _core.flush_repeated_messages()
    _core._route_messages(None)


atexit.register(_unroute_at_exit)


# ---------------------------------------------------------------------------
# Module attributes for the reader's settings
# ---------------------------------------------------------------------------

def _reader_property(name):
    return property(lambda self: _core._get_reader_setting(name),
                    lambda self, value: _core._set_reader_setting(name, value),
                    doc=f"IoMorvex::{name}")


def _looks_like_a_setting(name):
    """A new module attribute that is more likely a misspelt setting than a
    name of the caller's own: capitalised like the library's settings
    (UTCstart, Quality), the snake_case form of a setting (utc_start), or
    close to a setting's name whatever the case."""
    if name.startswith("_"):
        return False
    if name[:1].isupper() or name in _SNAKE:
        return True
    lowered = {s.lower() for s in READER_SETTINGS + ("SharedWeather",)}
    return bool(difflib.get_close_matches(name.lower(), lowered, cutoff=0.8))


class _Module(types.ModuleType):
    """The module's type: the reader's settings as checked properties, and
    assignments of unknown setting-like names refused."""

    # IoMorvex::SharedWeather: a WeatherCorrector the reader uses instead of
    # loading its own (None: the reader loads one), kept alive while set.
    SharedWeather = property(lambda self: _core._get_shared_weather(),
                             lambda self, c: _core._set_shared_weather(c))

    def __setattr__(self, name, value):
        if (not hasattr(type(self), name) and name not in self.__dict__
                and _looks_like_a_setting(name)):
            known = READER_SETTINGS + ("SharedWeather",)
            close = difflib.get_close_matches(name, known, n=1, cutoff=0.5)
            if not close:
                close = [k for k in known
                         if k.lower() == _SNAKE.get(name, name).lower()]
            hint = f"; did you mean {close[0]!r}?" if close else ""
            raise AttributeError(
                f"morvextools has no setting {name!r}{hint} (settings: "
                f"{', '.join(known)})", name=name, obj=self)
        super().__setattr__(name, value)


for _name in READER_SETTINGS:
    setattr(_Module, _name, _reader_property(_name))
del _name

sys.modules[__name__].__class__ = _Module


# ---------------------------------------------------------------------------
# The whole chain
# ---------------------------------------------------------------------------


def _analysis_arguments(data, output, options):
    args = ["--data", os.fspath(data), "--output", os.fspath(output)]
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            args.append(flag)
        elif isinstance(value, (list, tuple)):
            if key == "steps":
                args += [flag, ",".join(str(v) for v in value)]
            else:
                args += [flag] + [os.fspath(v) if isinstance(v, os.PathLike)
                                  else str(v) for v in value]
        else:
            args += [flag, os.fspath(value) if isinstance(value, os.PathLike)
                     else str(value)]
    return args


def run_analysis(data, output="morvex-output", **options):
    """Runs the analysis chain as ``morvex-analysis`` does, through the same
    library layer, and returns the summary as the dict that
    ``summary_run<id>.json`` holds.

    The keywords are the program's long options with underscores
    (``pseudo=20``, ``run_id=2``, ``steps=["cic", "spectrum"]``,
    ``weather_corrections=True``, ``shard="1/4"``, ``merge=[...]``); a flag
    is set by True. The output files are those the program writes for the
    same options and seed, byte for byte. Refused options raise
    ``ValueError``; a run that cannot start (status 1 or 2) raises
    ``RuntimeError``; a run whose steps failed returns its summary, whose
    ``exit_status`` is 3. A ``shard`` run returns ``{"exit_status": ...,
    "partial_file": path}``. The library's settings stay as the run set
    them.
    """
    import json
    status, summary, partial = _core._run_analysis(
        _analysis_arguments(data, output, options))
    if options.get("shard"):
        if status != 0:
            raise RuntimeError(f"the shard ended with exit status {status}")
        return {"exit_status": status, "partial_file": partial}
    if status in (1, 2) or not summary:
        raise RuntimeError(f"the analysis could not run (exit status {status}; "
                           "see the messages above)")
    with open(summary, encoding="utf-8") as f:
        return json.load(f)
