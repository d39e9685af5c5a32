// The morvextools._core extension: the library lock, the message and fatal
// handlers, the settings, the event record and the reader. The tools are
// bound in the other files of this folder.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>

#include "Bindings.h"
#include "IoMorvex.h"
#include "MorvexCommon.h"
#include "TH1F.h"
#include "WeatherTools.h"

namespace morvexpy {

// The function-local static is built on first use, even when several threads arrive at once, and
// each caller gets the same mutex.
std::mutex& LibraryMutex() {
  static std::mutex m;
  return m;
}

// One flag per thread, handed out by reference so that a caller can set and clear it. std::mutex
// is not recursive, so a thread that already holds the library lock has to be stopped by this flag
// before it tries to lock again.
bool& InLibraryCall() {
  thread_local bool inCall = false;
  return inCall;
}

// pybind11 turns the std::runtime_error into a Python RuntimeError, so a nested call ends in an
// exception and not in a thread waiting for itself.
void ThrowReentrant() {
  throw std::runtime_error(
      "morvextools: a library call is already running in this thread "
      "(the library runs one call at a time)");
}

LibraryAccess::LibraryAccess() {
  if (InLibraryCall()) ThrowReentrant();
  {
    py::gil_scoped_release release;
    fLock = std::unique_lock<std::mutex>(LibraryMutex());
  }
  InLibraryCall() = true;
}

LibraryAccess::~LibraryAccess() { InLibraryCall() = false; }

void DestroyLocked(void (*destroy)(void*), void* object) {
  // In this thread's own library call or access (a getter whose Python
  // allocation collected garbage), the lock is already held.
  if (InLibraryCall()) {
    destroy(object);
    return;
  }
  std::unique_lock<std::mutex> lock(LibraryMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    if (PyGILState_Check()) {
      py::gil_scoped_release release;
      lock.lock();
    } else {
      lock.lock();
    }
  }
  InLibraryCall() = true;
  destroy(object);
  InLibraryCall() = false;
}

long long IntegerArg(py::handle value, const char* name, long long lo,
                     long long hi) {
  long long v = 0;
  const auto range = [&] {
    const std::string allowed =
        hi == INT32_MAX || hi == LLONG_MAX
            ? "be at least " + std::to_string(lo)
            : "lie in " + std::to_string(lo) + " .. " + std::to_string(hi);
    return py::value_error(std::string(name) + " must " + allowed + " (got " +
                           py::repr(value).cast<std::string>() + ")");
  };
  if (PyIndex_Check(value.ptr())) {
    py::object index =
        py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) throw range();
  } else if (PyFloat_Check(value.ptr()) ||
             (PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr()) &&
              py::hasattr(value, "__float__"))) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1. && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(d) || d != std::floor(d))
      throw py::value_error(std::string(name) +
                            " must be a whole number (got " +
                            py::repr(value).cast<std::string>() + ")");
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
      throw range();
    v = static_cast<long long>(d);
  } else {
    throw py::type_error(
        std::string(name) + " must be an integer, not " +
        std::string(py::str(value.get_type().attr("__name__"))));
  }
  if (v < lo || v > hi) throw range();
  return v;
}

ENUMARRAY ArrayArg(py::handle value, const char* name) {
  if (py::isinstance<py::str>(value)) {
    const std::string text = value.cast<std::string>();
    if (text == "infill" || text == "Infill") return kInfill;
    if (text == "regular" || text == "Regular") return kRegular;
  } else if (PyIndex_Check(value.ptr()) || PyFloat_Check(value.ptr())) {
    const long long v = IntegerArg(value, name, LLONG_MIN, LLONG_MAX);
    if (v == kInfill || v == kRegular) return static_cast<ENUMARRAY>(v);
  }
  throw py::value_error(std::string(name) +
                        " must be kInfill (0) or kRegular (1), or 'infill' "
                        "or 'regular' (got " +
                        py::repr(value).cast<std::string>() + ")");
}

void CheckWindow(uint32_t start, uint32_t end, bool allowEmpty,
                 const char* startName, const char* endName) {
  if (end > start || (allowEmpty && end == start)) return;
  throw py::value_error(
      "the time window from " + std::string(startName) + " = " +
      std::to_string(start) + " to " + endName + " = " + std::to_string(end) +
      (end == start ? " is empty" : " ends before it starts"));
}

namespace {

constexpr int kDefaultRepeatLimit = 20;

// ---------------------------------------------------------------------------
// Fatal messages and logging
// ---------------------------------------------------------------------------

PyObject* gFatalErrorType = nullptr;  // morvextools.FatalError, kept for good
// Holds its own reference to the callback, taken and dropped in RouteMessages. Null makes
// LoggingMessageHandler return without a word.
PyObject* gLogCallback = nullptr;     // morvextools._log, while routed

// Turns a fatal message into a C++ exception, which unwinds out of the library call. The
// translator registered in the module's set-up makes it a Python FatalError. Null strings become
// empty ones.
[[noreturn]] void ThrowingFatalHandler(const char* source, const char* text) {
  throw LibraryFatal{source ? source : "", text ? text : ""};
}

void LoggingMessageHandler(ENUMMESS level, const char* source,
                           const char* text) {
  py::gil_scoped_acquire gil;
  if (!gLogCallback) return;
  try {
    // Held for the call: another thread may route the messages elsewhere
    // (and drop the module's reference) while the callback runs.
    const py::object callback =
        py::reinterpret_borrow<py::object>(gLogCallback);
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
    // The library lets go of the handler first and the callback is released afterwards, so a
    // message that arrives in between still finds its target.
    Call([] { SetMessageHandler(nullptr); });
    Py_CLEAR(gLogCallback);
    return;
  }
  // The new pointer is in place before the old reference is dropped: Py_XDECREF can run Python
  // code, which must not find gLogCallback pointing to a dead object.
  PyObject* previous = gLogCallback;
  gLogCallback = callback.inc_ref().ptr();
  Py_XDECREF(previous);
  // The handler is installed last, so the first message routed through it already finds the
  // callback.
  Call([] { SetMessageHandler(&LoggingMessageHandler); });
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

std::string* Directory(const std::string& name) {
  // Returns the address of the global string, so the getter and the setter share one table of
  // names. The result is never null, as an unknown name raises KeyError.
  if (name == "gEventListDir") return &gEventListDir;
  if (name == "gWeatherDir") return &gWeatherDir;
  if (name == "gBadPeriodDir") return &gBadPeriodDir;
  if (name == "gHexagonDir") return &gHexagonDir;
  if (name == "gHexagonT3CorDir") return &gHexagonT3CorDir;
  if (name == "gScratchDir") return &gScratchDir;
  if (name == "gOutputDir") return &gOutputDir;
  throw py::key_error("unknown directory setting: " + name);
}

// The reader's class-level settings, all of them, as one record: saved,
// changed and restored together under the library lock.
struct ReaderSettings {
  bool useWeather = IoMorvex::UseWeatherCorrections;
  bool useGMF = IoMorvex::UseGMFCorrections;
  bool useCICEnergy = IoMorvex::UseCICEnergyDependence;
  int quality = IoMorvex::QualityWeatherData;
  ENUMARRAY array = IoMorvex::Array;
  uint32_t utcStart = IoMorvex::UTCStart;
  uint32_t utcEnd = IoMorvex::UTCEnd;
  int t5 = IoMorvex::T5;

  void Apply() const {
    IoMorvex::UseWeatherCorrections = useWeather;
    IoMorvex::UseGMFCorrections = useGMF;
    IoMorvex::UseCICEnergyDependence = useCICEnergy;
    IoMorvex::QualityWeatherData = quality;
    IoMorvex::Array = array;
    IoMorvex::UTCStart = utcStart;
    IoMorvex::UTCEnd = utcEnd;
    IoMorvex::T5 = t5;
  }
};

// Restores the settings it saved when its scope ends, whatever the way out
// (a fatal message or an interruption included).
class SettingsGuard {
 public:
  SettingsGuard() = default;
  ~SettingsGuard() { fSaved.Apply(); }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  ReaderSettings fSaved;
};

py::object GetReaderSetting(const std::string& name) {
  LibraryAccess access;
  const ReaderSettings r;
  if (name == "UseWeatherCorrections") return py::bool_(r.useWeather);
  if (name == "UseGMFCorrections") return py::bool_(r.useGMF);
  if (name == "UseCICEnergyDependence") return py::bool_(r.useCICEnergy);
  if (name == "QualityWeatherData") return py::int_(r.quality);
  if (name == "Array") return py::int_(static_cast<int>(r.array));
  if (name == "UTCStart") return py::int_(r.utcStart);
  if (name == "UTCEnd") return py::int_(r.utcEnd);
  if (name == "T5") return py::int_(r.t5);
  throw py::key_error("unknown reader setting: " + name);
}

bool BoolSetting(py::handle value, const std::string& name) {
  if (PyBool_Check(value.ptr()) ||
      std::string(py::str(value.get_type().attr("__name__"))) == "bool_")
    return value.cast<bool>();
  if (PyIndex_Check(value.ptr())) {
    const long long v = IntegerArg(value, name.c_str(), LLONG_MIN, LLONG_MAX);
    if (v == 0 || v == 1) return v == 1;
  }
  throw py::value_error(name + " must be True or False (got " +
                        py::repr(value).cast<std::string>() + ")");
}

// The T5 conditions the reader knows.
constexpr int kT5Values[] = {0, 4, 5, 6};

// A setting's value, checked and converted with the GIL held, as the change
// it makes to a settings record.
std::function<void(ReaderSettings&)> SettingChange(const std::string& name,
                                                   py::handle value) {
  if (name == "UseWeatherCorrections" || name == "UseGMFCorrections" ||
      name == "UseCICEnergyDependence") {
    const bool v = BoolSetting(value, name);
    if (name == "UseWeatherCorrections")
      return [v](ReaderSettings& r) { r.useWeather = v; };
    if (name == "UseGMFCorrections")
      return [v](ReaderSettings& r) { r.useGMF = v; };
    return [v](ReaderSettings& r) { r.useCICEnergy = v; };
  }
  if (name == "QualityWeatherData") {
    const int v = IntArg(value, name.c_str());
    return [v](ReaderSettings& r) { r.quality = v; };
  }
  if (name == "T5") {
    const int v = IntArg(value, name.c_str());
    if (std::find(std::begin(kT5Values), std::end(kT5Values), v) ==
        std::end(kT5Values))
      throw py::value_error("T5 must be one of 0, 4, 5, 6 (got " +
                            std::to_string(v) + ")");
    return [v](ReaderSettings& r) { r.t5 = v; };
  }
  if (name == "Array") {
    const ENUMARRAY v = ArrayArg(value, "Array");
    return [v](ReaderSettings& r) { r.array = v; };
  }
  if (name == "UTCStart" || name == "UTCEnd") {
    const uint32_t v = UTCArg(value, name.c_str());
    if (name == "UTCStart") return [v](ReaderSettings& r) { r.utcStart = v; };
    return [v](ReaderSettings& r) { r.utcEnd = v; };
  }
  throw py::key_error("unknown reader setting: " + name);
}

// The value is converted with the GIL held, then stored under the library
// lock with the GIL released (a thread waiting for the lock never holds the
// GIL that a running call's message handler may need).
void SetReaderSetting(const std::string& name, py::handle value) {
  const auto change = SettingChange(name, value);
  Call([&] {
    ReaderSettings r;
    change(r);
    r.Apply();
  });
}

// ---------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------

// Objects that a class-level pointer setting designates, by setting name,
// kept alive from Python while they are set.
py::dict& PointerKeepAlive() {
  static py::dict* d = new py::dict();  // lives until the process ends
  return *d;
}

}  // namespace

void SetPointerSetting(const char* key, py::handle object,
                       const std::function<void()>& store) {
  // The old object is released after the pointer has changed, under the
  // lock: no call can be using it any more.
  LibraryAccess access;
  store();
  py::dict& keep = PointerKeepAlive();
  if (!object.is_none())
    keep[key] = object;
  else if (keep.contains(key))
    PyDict_DelItemString(keep.ptr(), key);
}

py::object GetPointerSetting(const char* key) {
  LibraryAccess access;
  py::dict& keep = PointerKeepAlive();
  return keep.contains(key) ? py::object(keep[key]) : py::object(py::none());
}

namespace {

// The reader's shared weather corrector (None: the reader loads one).
void BindSharedWeather(py::module_& m) {
  m.def("_set_shared_weather", [](py::object w) {
    const WeatherCorrector* p =
        PointerArg<WeatherCorrector>(w, "SharedWeather", "WeatherCorrector");
    SetPointerSetting("IoMorvex.SharedWeather", w,
                      [p] { IoMorvex::SharedWeather = p; });
  });
  m.def("_get_shared_weather",
        [] { return GetPointerSetting("IoMorvex.SharedWeather"); });
}

struct ReadCounts {
  int selected = 0;
  long long lines = 0;
  std::vector<long long> skipped;
};

py::dict CountsDict(const ReadCounts& c) {
  py::dict d;
  d["selected"] = c.selected;
  d["lines"] = c.lines;
  py::dict skipped;
  for (size_t r = 0; r < c.skipped.size(); ++r)
    skipped[py::str(SkipReasonName(static_cast<int>(r)))] = c.skipped[r];
  d["skipped"] = skipped;
  return d;
}

// The selected events and the reader's input accounting. The settings of
// the call (name -> value) are checked first, then applied, the list read
// and the settings restored under one hold of the library lock, so that no
// other thread sees them or changes them in between.
py::tuple ReadEvents(const std::string& name, double thetaCut,
                     const py::dict& settings) {
  std::vector<std::function<void(ReaderSettings&)>> changes;
  for (auto item : settings)
    changes.push_back(
        SettingChange(item.first.cast<std::string>(), item.second));
  std::vector<MorvexEvent> events;
  ReadCounts counts;
  Call([&] {
    SettingsGuard restore;
    ReaderSettings r;
    for (const auto& change : changes) change(r);
    CheckWindow(r.utcStart, r.utcEnd, true, "UTCStart", "UTCEnd");
    r.Apply();
    IoMorvex reader(name, thetaCut);
    events.swap(reader._Events);
    counts.selected = reader._NEvents;
    counts.lines = reader._NLines;
    counts.skipped.assign(std::begin(reader._NSkipped),
                          std::end(reader._NSkipped));
  });
  // The reader leaves these two to their owners (the attenuation-curve
  // builder, the sorting tools): the array shows 0 rather than whatever the
  // memory held.
  for (MorvexEvent& e : events) {
    e._CosTheta2 = 0.;
    e._SortKey = 0;
  }
  return py::make_tuple(ArrayFromEvents(std::move(events)), CountsDict(counts));
}

}  // namespace

// ---------------------------------------------------------------------------
// Interruptions
// ---------------------------------------------------------------------------

// The library's progress display calls this during its long loops: a
// pending Ctrl-C (or another signal whose Python handler raises) abandons
// the operation with the handler's exception, which the module raises when
// the call has unwound. Checked at most every 20 ms; Python runs signal
// handlers in its main thread only (elsewhere the check finds nothing).
void CheckSignals() {
  using Clock = std::chrono::steady_clock;
  static Clock::time_point last;
  const Clock::time_point now = Clock::now();
  if (now - last < std::chrono::milliseconds(20)) return;
  last = now;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {}  // namespace

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void RegisterEventDtype() {
  // The names listed here become the numpy field names, by which CoerceEvents and WriteBackEvents
  // match foreign arrays. A field of EventRecord left out of the list cannot be reached from
  // Python.
  PYBIND11_NUMPY_DTYPE(EventRecord, Id, Theta, CosTheta2, Phi, Aux13, Aux14,
                       Aux38, Energy, S1000, S1000W, S1000G, S1000WG, ErrEnergy,
                       ErrS1000, Aux39, UTC, IsT5, Array, SortKey);
}

// Works only after RegisterEventDtype has run, since pybind11 throws for a record type it does not
// know.
py::dtype EventDtype() { return py::dtype::of<EventRecord>(); }

namespace {

// ToRecord and FromRecord mirror each other. A new event field needs a line in both, a member in
// EventRecord and an entry in RegisterEventDtype, or it is lost on the way to Python or back.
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
  // The enum is stored as a fixed-width integer because numpy has no notion of the C++ type.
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

// The three conditions together allow the data pointer to be read as EventRecord[n]. A slice such
// as a[::2] of ten events has the right type but gaps between its elements, so it fails the
// contiguity test and is copied by CoerceEvents.
bool IsEventArray(const py::array& a) {
  return a.dtype().equal(EventDtype()) && a.ndim() == 1 &&
         (a.flags() & py::array::c_style);
}

// The events as a contiguous array of the event type: the array itself when
// it already is one, otherwise a copy field by field.
py::array CoerceEvents(py::handle events) {
  // On failure ensure clears the Python error and returns an empty array object, hence the test of
  // a itself before its dimension is asked for.
  py::array a = py::array::ensure(events);
  if (!a || a.ndim() != 1)
    throw py::type_error(
        "events: a one-dimensional numpy structured array is expected");
  // No copy is made here: the result shares its memory with the caller's array, so it must only be
  // read.
  if (IsEventArray(a)) return a;
  // numpy gives None as the names of a type without fields, such as float64.
  const py::object names = a.dtype().attr("names");
  if (names.is_none())
    throw py::type_error("events: a numpy structured array is expected");
  py::array out(EventDtype(), std::vector<py::ssize_t>{a.shape(0)});
  // A new numpy array holds arbitrary bytes, and the copies below fill only the fields. Zeroing
  // first gives any padding between them a fixed value.
  std::memset(out.mutable_data(), 0, static_cast<size_t>(out.nbytes()));
  std::string missing;
  // The loop goes on after a missing field so that one error names them all: without Phi and UTC
  // the text ends in "Phi, UTC". Extra fields of the input are ignored.
  for (py::handle field : EventDtype().attr("names")) {
    if (!names.contains(field)) {
      missing += (missing.empty() ? "" : ", ") + field.cast<std::string>();
      continue;
    }
    // Assigning through numpy converts each column to the type of the event field and copes with
    // any stride or field order in the source.
    out.attr("__setitem__")(field, a.attr("__getitem__")(field));
  }
  if (!missing.empty())
    throw py::value_error("events: fields missing: " + missing);
  return out;
}

}  // namespace

// The result is a copy, so what a tool changes in it reaches the caller's array only through
// WriteBackEvents.
std::vector<MorvexEvent> EventsFromArray(py::handle events) {
  py::array a = CoerceEvents(events);
  // The pointer is valid as long as the local array a lives, which may be the only owner of a
  // converted copy.
  const auto* r = static_cast<const EventRecord*>(a.data());
  const size_t n = static_cast<size_t>(a.shape(0));
  std::vector<MorvexEvent> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(FromRecord(r[i]));
  return out;
}

// Needs the GIL, since it creates a numpy array. An empty vector gives an array of length 0 that
// still has the event type.
py::array ArrayFromEvents(const std::vector<MorvexEvent>& events) {
  py::array out(EventDtype(), std::vector<py::ssize_t>{
                                  static_cast<py::ssize_t>(events.size())});
  auto* r = static_cast<EventRecord*>(out.mutable_data());
  for (size_t i = 0; i < events.size(); ++i) r[i] = ToRecord(events[i]);
  return out;
}

// The event record and its numpy mirror share one layout, so that an event
// vector can become an array without a copy.
static_assert(std::is_standard_layout<MorvexEvent>::value &&
                  sizeof(MorvexEvent) == sizeof(EventRecord) &&
                  sizeof(ENUMARRAY) == sizeof(int32_t),
              "MorvexEvent and EventRecord differ in layout");
#define MORVEX_SAME_OFFSET(member)                                       \
  static_assert(                                                         \
      offsetof(MorvexEvent, _##member) == offsetof(EventRecord, member), \
      "MorvexEvent and EventRecord differ at " #member)
MORVEX_SAME_OFFSET(Id);
MORVEX_SAME_OFFSET(Theta);
MORVEX_SAME_OFFSET(CosTheta2);
MORVEX_SAME_OFFSET(Phi);
MORVEX_SAME_OFFSET(Aux13);
MORVEX_SAME_OFFSET(Aux14);
MORVEX_SAME_OFFSET(Aux38);
MORVEX_SAME_OFFSET(Energy);
MORVEX_SAME_OFFSET(S1000);
MORVEX_SAME_OFFSET(S1000W);
MORVEX_SAME_OFFSET(S1000G);
MORVEX_SAME_OFFSET(S1000WG);
MORVEX_SAME_OFFSET(ErrEnergy);
MORVEX_SAME_OFFSET(ErrS1000);
MORVEX_SAME_OFFSET(Aux39);
MORVEX_SAME_OFFSET(UTC);
MORVEX_SAME_OFFSET(IsT5);
MORVEX_SAME_OFFSET(Array);
MORVEX_SAME_OFFSET(SortKey);
#undef MORVEX_SAME_OFFSET

py::array ArrayFromEvents(std::vector<MorvexEvent>&& events) {
  if (events.empty()) return ArrayFromEvents(events);
  // The array's memory is the vector's, which the array owns from now on.
  auto* owned = new std::vector<MorvexEvent>(std::move(events));
  py::capsule owner(
      owned, [](void* p) { delete static_cast<std::vector<MorvexEvent>*>(p); });
  return py::array(
      EventDtype(),
      std::vector<py::ssize_t>{static_cast<py::ssize_t>(owned->size())},
      owned->data(), owner);
}

void RequireWriteableEvents(py::handle events, const char* tool,
                            const char* change) {
  if (!py::isinstance<py::array>(events) ||
      py::reinterpret_borrow<py::array>(events).writeable())
    return;
  throw py::value_error(
      std::string(tool) + " " + change +
      " in place, but the events array is read-only: pass a writeable "
      "array (events.copy() is one)");
}

// Writes events into the caller's own array, element i to element i. A target that is read-only,
// not one-dimensional or of another length is left as it is, without an error.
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
  // Unlike CoerceEvents, a field missing in the target is simply skipped. numpy converts the
  // values to the target's field types.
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
  return py::make_tuple(ReadOnly(contents), ReadOnly(edges));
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
  ptr.reserve(k);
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
  // Input of more than one dimension is flattened row by row: shape (2, 3) gives six numbers.
  return std::vector<double>(a.data(), a.data() + a.size());
}

ENUMARRAY ToArray(int array) {
  // Other values are passed on: the tools' own fatal checks refuse them.
  return static_cast<ENUMARRAY>(array);
}

ENUMARRAY ToArray(py::handle array) {
  if (py::isinstance<py::str>(array)) return ArrayArg(array, "array");
  return ToArray(IntArg(array, "array"));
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
  SetProgressHandler(&CheckSignals);
  // An unknown setting or a damaged list can repeat one warning for every
  // line: the module shows each at most this many times (as the program).
  SetMessageRepeatLimit(kDefaultRepeatLimit);
  m.attr("DEFAULT_REPEAT_LIMIT") = kDefaultRepeatLimit;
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

  m.def("_get_directory", [](const std::string& name) {
    std::string* source = Directory(name);
    LibraryAccess access;
    return *source;
  });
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
        py::arg("theta_cut") = 0., py::arg("settings") = py::dict());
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
