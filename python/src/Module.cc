// The morvextools._core extension: the library lock, the message and fatal
// handlers, the settings, the event record and the reader. The tools are
// bound in the other files of this folder.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "Bindings.h"
#include "IoMorvex.h"
#include "MorvexCommon.h"
#include "TH1F.h"
#include "WeatherTools.h"

namespace morvexpy {

std::mutex& LibraryMutex() {
  static std::mutex m;
  return m;
}

bool& InLibraryCall() {
  thread_local bool inCall = false;
  return inCall;
}

void ThrowReentrant() {
  throw std::runtime_error(
      "morvextools: a library call is already running in this thread "
      "(the library runs one call at a time)");
}

namespace {

// ---------------------------------------------------------------------------
// Fatal messages and logging
// ---------------------------------------------------------------------------

PyObject* gFatalErrorType = nullptr;  // morvextools.FatalError, kept for good
PyObject* gLogCallback = nullptr;     // morvextools._log, while routed

[[noreturn]] void ThrowingFatalHandler(const char* source, const char* text) {
  throw LibraryFatal{source ? source : "", text ? text : ""};
}

void LoggingMessageHandler(ENUMMESS level, const char* source,
                           const char* text) {
  py::gil_scoped_acquire gil;
  if (!gLogCallback) return;
  try {
    py::handle callback(gLogCallback);
    callback(static_cast<int>(level), source ? source : "", text ? text : "");
  } catch (py::error_already_set& e) {
    // A failing logging handler must not unwind through the library.
    e.discard_as_unraisable("morvextools message handler");
  }
}

// Routes the library's messages to callback(level, source, text), or back
// to the library's own console output with None.
// The callback pointer is changed with the GIL held (the handler reads it
// with the GIL held), the library's handler under the library lock.
void RouteMessages(py::object callback) {
  if (callback.is_none()) {
    Call([] { SetMessageHandler(nullptr); });
    Py_CLEAR(gLogCallback);
    return;
  }
  PyObject* previous = gLogCallback;
  gLogCallback = callback.inc_ref().ptr();
  Py_XDECREF(previous);
  Call([] { SetMessageHandler(&LoggingMessageHandler); });
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

std::string* Directory(const std::string& name) {
  if (name == "gEventListDir") return &gEventListDir;
  if (name == "gWeatherDir") return &gWeatherDir;
  if (name == "gBadPeriodDir") return &gBadPeriodDir;
  if (name == "gHexagonDir") return &gHexagonDir;
  if (name == "gHexagonT3CorDir") return &gHexagonT3CorDir;
  if (name == "gScratchDir") return &gScratchDir;
  if (name == "gOutputDir") return &gOutputDir;
  throw py::key_error("unknown directory setting: " + name);
}

py::object GetReaderSetting(const std::string& name) {
  if (name == "UseWeatherCorrections")
    return py::bool_(IoMorvex::UseWeatherCorrections);
  if (name == "UseGMFCorrections")
    return py::bool_(IoMorvex::UseGMFCorrections);
  if (name == "UseCICEnergyDependence")
    return py::bool_(IoMorvex::UseCICEnergyDependence);
  if (name == "QualityWeatherData")
    return py::int_(IoMorvex::QualityWeatherData);
  if (name == "Array") return py::int_(static_cast<int>(IoMorvex::Array));
  if (name == "UTCStart") return py::int_(IoMorvex::UTCStart);
  if (name == "UTCEnd") return py::int_(IoMorvex::UTCEnd);
  if (name == "T5") return py::int_(IoMorvex::T5);
  throw py::key_error("unknown reader setting: " + name);
}

uint32_t ToUTC(py::handle value) {
  const long long v = value.cast<long long>();
  if (v < 0 || v > 0xffffffffLL)
    throw py::value_error("a UTC second must lie in 0 .. 4294967295");
  return static_cast<uint32_t>(v);
}

// The value is converted with the GIL held, then stored under the library
// lock with the GIL released (a thread waiting for the lock never holds the
// GIL that a running call's message handler may need).
void SetReaderSetting(const std::string& name, py::handle value) {
  std::function<void()> store;
  if (name == "UseWeatherCorrections" || name == "UseGMFCorrections" ||
      name == "UseCICEnergyDependence") {
    bool& target =
        name == "UseWeatherCorrections" ? IoMorvex::UseWeatherCorrections
        : name == "UseGMFCorrections"   ? IoMorvex::UseGMFCorrections
                                        : IoMorvex::UseCICEnergyDependence;
    const bool v = value.cast<bool>();
    store = [&target, v] { target = v; };
  } else if (name == "QualityWeatherData" || name == "T5") {
    int& target = name == "T5" ? IoMorvex::T5 : IoMorvex::QualityWeatherData;
    const int v = value.cast<int>();
    store = [&target, v] { target = v; };
  } else if (name == "Array") {
    const ENUMARRAY v = ToArray(value.cast<int>());
    store = [v] { IoMorvex::Array = v; };
  } else if (name == "UTCStart" || name == "UTCEnd") {
    uint32_t& target =
        name == "UTCStart" ? IoMorvex::UTCStart : IoMorvex::UTCEnd;
    const uint32_t v = ToUTC(value);
    store = [&target, v] { target = v; };
  } else {
    throw py::key_error("unknown reader setting: " + name);
  }
  Call(store);
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

// The reader's shared weather corrector: _set_shared_weather(corrector or
// None); the Python layer keeps the object alive while it is set.
void BindSharedWeather(py::module_& m) {
  m.def("_set_shared_weather", [](py::object w) {
    if (InLibraryCall()) ThrowReentrant();
    std::lock_guard<std::mutex> lock(LibraryMutex());
    IoMorvex::SharedWeather =
        w.is_none() ? nullptr : w.cast<WeatherCorrector*>();
  });
}

py::dict ReadCounts(const IoMorvex& reader) {
  py::dict d;
  d["selected"] = reader._NEvents;
  d["lines"] = reader._NLines;
  py::dict skipped;
  for (int r = 0; r < static_cast<int>(std::size(reader._NSkipped)); ++r)
    skipped[py::str(SkipReasonName(r))] = reader._NSkipped[r];
  d["skipped"] = skipped;
  return d;
}

// The selected events and the reader's input accounting.
py::tuple ReadEvents(const std::string& name, double thetaCut) {
  std::vector<MorvexEvent> events;
  std::unique_ptr<IoMorvex> reader;
  Call([&] {
    reader.reset(new IoMorvex(name, thetaCut));
    events.swap(reader->_Events);
  });
  py::dict counts = ReadCounts(*reader);
  Call([&] { reader.reset(); });
  // The reader leaves these two to their owners (the attenuation-curve
  // builder, the sorting tools): the array shows 0 rather than whatever the
  // memory held.
  for (MorvexEvent& e : events) {
    e._CosTheta2 = 0.;
    e._SortKey = 0;
  }
  return py::make_tuple(ArrayFromEvents(events), counts);
}

}  // namespace

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void RegisterEventDtype() {
  PYBIND11_NUMPY_DTYPE(EventRecord, Id, Theta, CosTheta2, Phi, Aux13, Aux14,
                       Aux38, Energy, S1000, S1000W, S1000G, S1000WG, ErrEnergy,
                       ErrS1000, Aux39, UTC, IsT5, Array, SortKey);
}

py::dtype EventDtype() { return py::dtype::of<EventRecord>(); }

namespace {

EventRecord ToRecord(const MorvexEvent& e) {
  EventRecord r;
  r.Id = e._Id;
  r.Theta = e._Theta;
  r.CosTheta2 = e._CosTheta2;
  r.Phi = e._Phi;
  r.Aux13 = e._Aux13;
  r.Aux14 = e._Aux14;
  r.Aux38 = e._Aux38;
  r.Energy = e._Energy;
  r.S1000 = e._S1000;
  r.S1000W = e._S1000W;
  r.S1000G = e._S1000G;
  r.S1000WG = e._S1000WG;
  r.ErrEnergy = e._ErrEnergy;
  r.ErrS1000 = e._ErrS1000;
  r.Aux39 = e._Aux39;
  r.UTC = e._UTC;
  r.IsT5 = e._IsT5;
  r.Array = static_cast<int32_t>(e._Array);
  r.SortKey = e._SortKey;
  return r;
}

MorvexEvent FromRecord(const EventRecord& r) {
  MorvexEvent e;
  e._Id = r.Id;
  e._Theta = r.Theta;
  e._CosTheta2 = r.CosTheta2;
  e._Phi = r.Phi;
  e._Aux13 = r.Aux13;
  e._Aux14 = r.Aux14;
  e._Aux38 = r.Aux38;
  e._Energy = r.Energy;
  e._S1000 = r.S1000;
  e._S1000W = r.S1000W;
  e._S1000G = r.S1000G;
  e._S1000WG = r.S1000WG;
  e._ErrEnergy = r.ErrEnergy;
  e._ErrS1000 = r.ErrS1000;
  e._Aux39 = r.Aux39;
  e._UTC = r.UTC;
  e._IsT5 = r.IsT5;
  e._Array = static_cast<ENUMARRAY>(r.Array);
  e._SortKey = r.SortKey;
  return e;
}

bool IsEventArray(const py::array& a) {
  return a.dtype().equal(EventDtype()) && a.ndim() == 1 &&
         (a.flags() & py::array::c_style);
}

// The events as a contiguous array of the event type: the array itself when
// it already is one, otherwise a copy field by field.
py::array CoerceEvents(py::handle events) {
  py::array a = py::array::ensure(events);
  if (!a || a.ndim() != 1)
    throw py::type_error(
        "events: a one-dimensional numpy structured array is expected");
  if (IsEventArray(a)) return a;
  const py::object names = a.dtype().attr("names");
  if (names.is_none())
    throw py::type_error("events: a numpy structured array is expected");
  py::array out(EventDtype(), std::vector<py::ssize_t>{a.shape(0)});
  std::memset(out.mutable_data(), 0, static_cast<size_t>(out.nbytes()));
  std::string missing;
  for (py::handle field : EventDtype().attr("names")) {
    if (!names.contains(field)) {
      missing += (missing.empty() ? "" : ", ") + field.cast<std::string>();
      continue;
    }
    out.attr("__setitem__")(field, a.attr("__getitem__")(field));
  }
  if (!missing.empty())
    throw py::value_error("events: fields missing: " + missing);
  return out;
}

}  // namespace

std::vector<MorvexEvent> EventsFromArray(py::handle events) {
  py::array a = CoerceEvents(events);
  const auto* r = static_cast<const EventRecord*>(a.data());
  const size_t n = static_cast<size_t>(a.shape(0));
  std::vector<MorvexEvent> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(FromRecord(r[i]));
  return out;
}

py::array ArrayFromEvents(const std::vector<MorvexEvent>& events) {
  py::array out(EventDtype(), std::vector<py::ssize_t>{
                                  static_cast<py::ssize_t>(events.size())});
  auto* r = static_cast<EventRecord*>(out.mutable_data());
  for (size_t i = 0; i < events.size(); ++i) r[i] = ToRecord(events[i]);
  return out;
}

void WriteBackEvents(py::handle target,
                     const std::vector<MorvexEvent>& events) {
  py::array a = py::array::ensure(target);
  if (!a || !a.writeable() || a.ndim() != 1 ||
      static_cast<size_t>(a.shape(0)) != events.size())
    return;
  if (IsEventArray(a)) {
    auto* r = static_cast<EventRecord*>(a.mutable_data());
    for (size_t i = 0; i < events.size(); ++i) r[i] = ToRecord(events[i]);
    return;
  }
  // Another structured type: copy back the event fields it has.
  py::array fresh = ArrayFromEvents(events);
  const py::object names = a.dtype().attr("names");
  for (py::handle field : EventDtype().attr("names"))
    if (names.contains(field))
      a.attr("__setitem__")(field, fresh.attr("__getitem__")(field));
}

// ---------------------------------------------------------------------------
// Arrays and histograms
// ---------------------------------------------------------------------------

py::object Histogram(const TH1F* h) {
  if (!h) return py::none();
  const int n = h->GetNbinsX();
  py::array_t<double> contents(n), edges(n + 1);
  double* c = contents.mutable_data();
  double* e = edges.mutable_data();
  for (int b = 1; b <= n; ++b) {
    c[b - 1] = h->GetBinContent(b);
    e[b - 1] = h->GetBinLowEdge(b);
  }
  e[n] = h->GetBinUpEdge(n);
  return py::make_tuple(contents, edges);
}

py::object MapArrays(const std::vector<py::object>& args,
                     const std::function<double(const double*)>& f) {
  py::module_ np = py::module_::import("numpy");
  bool allScalar = true;
  py::list converted;
  for (const py::object& a : args) {
    py::array arr = np.attr("asarray")(a, "float64");
    allScalar = allScalar && arr.ndim() == 0;
    converted.append(arr);
  }
  py::tuple b = np.attr("broadcast_arrays")(*converted);
  std::vector<py::array_t<double, py::array::c_style | py::array::forcecast>>
      in;
  for (py::handle x : b)
    in.push_back(
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            x));
  const py::array& first = in.front();
  std::vector<py::ssize_t> shape(first.shape(), first.shape() + first.ndim());
  py::array_t<double> out(shape);
  const size_t n = static_cast<size_t>(out.size());
  const size_t k = in.size();
  std::vector<const double*> ptr;
  for (auto& x : in) ptr.push_back(x.data());
  double* o = out.mutable_data();
  Call([&] {
    std::vector<double> row(k);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < k; ++j) row[j] = ptr[j][i];
      o[i] = f(row.data());
    }
  });
  if (allScalar) return py::float_(o[0]);
  return out;
}

std::vector<double> ToDoubles(py::handle values) {
  auto a =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
          values);
  if (!a) throw py::type_error("a sequence of numbers is expected");
  return std::vector<double>(a.data(), a.data() + a.size());
}

ENUMARRAY ToArray(int array) {
  // Other values are passed on: the tools' own fatal checks refuse them.
  return static_cast<ENUMARRAY>(array);
}

}  // namespace morvexpy

using namespace morvexpy;

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "Compiled part of morvextools. The library is single-threaded: the "
      "module runs one library call at a time (a module-wide lock), with "
      "the GIL released during the call.";
  m.attr("__version__") = MORVEX_VERSION;
  m.attr("kInfill") = static_cast<int>(kInfill);
  m.attr("kRegular") = static_cast<int>(kRegular);
  m.attr("kThetaMax") = py::make_tuple(kThetaMax[0], kThetaMax[1]);
  m.attr("kEMin") = py::make_tuple(kEMin[0], kEMin[1]);
  m.attr("kCICRefAngle") = py::make_tuple(kCICRefAngle[0], kCICRefAngle[1]);
  m.attr("kAFD") = py::make_tuple(kAFD[0], kAFD[1]);
  m.attr("kBFD") = py::make_tuple(kBFD[0], kBFD[1]);

  // FatalError(text) with .source and .text; str() is the message text.
  gFatalErrorType = PyErr_NewExceptionWithDoc(
      "morvextools.FatalError",
      "A fatal message of the library. The operation was abandoned; the "
      "attributes source and text name the reporting method and the message.",
      PyExc_RuntimeError, nullptr);
  m.attr("FatalError") = py::handle(gFatalErrorType);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const LibraryFatal& e) {
      py::object exc = py::handle(gFatalErrorType)(e.text);
      exc.attr("source") = e.source;
      exc.attr("text") = e.text;
      PyErr_SetObject(gFatalErrorType, exc.ptr());
    }
  });
  SetFatalHandler(&ThrowingFatalHandler);
  m.def("_route_messages", &RouteMessages, py::arg("callback"));
  m.def(
      "set_message_repeat_limit",
      [](int n) { Call([n] { SetMessageRepeatLimit(n); }); }, py::arg("n"),
      "An identical message is shown at most n times (n <= 0: every time).");
  m.def(
      "flush_repeated_messages", [] { Call([] { FlushRepeatedMessages(); }); },
      "Shows the pending '... repeated K more times' lines.");
  m.def(
      "set_progress_terminal_only",
      [](bool on) { Call([on] { SetProgressTerminalOnly(on); }); },
      py::arg("on"),
      "When on and standard error is not a terminal, the progress display "
      "writes only its finished lines.");

  RegisterEventDtype();
  m.attr("event_dtype") = EventDtype();

  m.def("_get_directory",
        [](const std::string& name) { return *Directory(name); });
  m.def("_set_directory", [](const std::string& name, const std::string& v) {
    std::string* target = Directory(name);
    Call([&] { *target = v; });
  });
  m.def("_get_reader_setting", &GetReaderSetting);
  m.def("_set_reader_setting", &SetReaderSetting);
  m.def(
      "seed", [](unsigned n) { Call([n] { srand(n); }); }, py::arg("n"),
      "Seeds the C library generator that the library draws from.");
  BindSharedWeather(m);
  m.def("_read_events", &ReadEvents, py::arg("list_name"),
        py::arg("theta_cut") = 0.);
  m.def(
      "to_events",
      [](py::handle a) { return ArrayFromEvents(EventsFromArray(a)); },
      py::arg("array"),
      "A copy of a structured array as an array of the event type.");

  BindFitOutcome(m);
  BindCorrections(m);
  BindEnergy(m);
  BindStudies(m);
  BindAnalysis(m);
}
