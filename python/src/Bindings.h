// Shared pieces of the morvextools module: the library lock, the checked
// arguments, the event record as a numpy structured type, conversions of the
// library's arrays and histograms into numpy arrays (read-only snapshots for
// properties), the element-wise map and the class-level pointer settings.
#ifndef MORVEXTOOLS_PYTHON_BINDINGS_H
#define MORVEXTOOLS_PYTHON_BINDINGS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IoMorvex.h"
#include "MorvexCommon.h"

class TH1F;

namespace morvexpy {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// One library call at a time
// ---------------------------------------------------------------------------

// The library is single-threaded: its class-level settings, static pointers
// and random generator are process-wide. Every entry into it -- calls,
// result getters, setting setters and the destruction of its objects --
// holds the module's library lock, so two threads never run library code or
// read an object that library code is changing at the same time. Call
// releases the GIL for the duration (other Python threads run meanwhile);
// LibraryAccess keeps the GIL (for getters that build Python objects).
//
// Lock order: the lock is never awaited with the GIL held (a running call's
// message handler or progress check takes the GIL while it holds the lock),
// so every entry releases the GIL, takes the lock, and only then may take
// the GIL again. A call made from inside a library call of the same thread
// (a logging handler calling back into the module) is refused.
std::mutex& LibraryMutex();
bool& InLibraryCall();
[[noreturn]] void ThrowReentrant();

class CallScope {
 public:
  CallScope() : fLock(LibraryMutex()) { InLibraryCall() = true; }
  ~CallScope() { InLibraryCall() = false; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::lock_guard<std::mutex> fLock;
};

template <typename F>
decltype(auto) Call(F&& f) {
  if (InLibraryCall()) ThrowReentrant();
  py::gil_scoped_release release;
  CallScope scope;
  return f();
}

// The library lock held with the GIL, for the length of a scope: taken with
// the GIL released, then the GIL is taken back.
class LibraryAccess {
 public:
  LibraryAccess();
  ~LibraryAccess();
  LibraryAccess(const LibraryAccess&) = delete;
  LibraryAccess& operator=(const LibraryAccess&) = delete;

 private:
  std::unique_lock<std::mutex> fLock;
};

// A getter of a data member under the library lock (the value is copied).
template <typename T, typename M>
auto Member(M T::*member) {
  return [member](const T& t) {
    LibraryAccess access;
    return M(t.*member);
  };
}
// A setter of a data member under the library lock.
template <typename T, typename M>
auto SetMember(M T::*member) {
  return [member](T& t, const M& value) {
    LibraryAccess access;
    t.*member = value;
  };
}
// The getter and the setter of a class-level setting under the library
// lock, for def_property_static.
template <typename V>
auto GetSetting(V* setting) {
  return [setting](py::object) {
    LibraryAccess access;
    return V(*setting);
  };
}
template <typename V>
auto SetSetting(V* setting) {
  return [setting](py::object, V value) {
    LibraryAccess access;
    *setting = value;
  };
}
// A class-level setting as a static property read and written under the
// library lock.
template <typename C, typename V>
void StaticSetting(C& cls, const char* name, V* setting) {
  cls.def_property_static(
      name,
      [setting](py::object) {
        LibraryAccess access;
        return V(*setting);
      },
      [setting](py::object, const V& value) {
        LibraryAccess access;
        *setting = value;
      });
}

// Destroys the library's objects under the library lock (the holder of
// every bound class): a destructor may clear the static pointers or caches
// that a call running in another thread uses.
void DestroyLocked(void (*destroy)(void*), void* object);
template <typename T>
struct LockedDelete {
  void operator()(T* p) const {
    DestroyLocked([](void* q) { delete static_cast<T*>(q); }, p);
  }
};
template <typename T>
using Holder = std::unique_ptr<T, LockedDelete<T>>;
template <typename T, typename... A>
Holder<T> MakeHeld(A&&... args) {
  return Holder<T>(new T(std::forward<A>(args)...));
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

// An integer argument: Python integers, and floats that hold a whole number
// (1.2e9); anything else raises TypeError, a number outside lo..hi
// ValueError, each naming the argument.
long long IntegerArg(py::handle value, const char* name, long long lo,
                     long long hi);
inline int IntArg(py::handle value, const char* name, long long lo = INT32_MIN,
                  long long hi = INT32_MAX) {
  return static_cast<int>(IntegerArg(value, name, lo, hi));
}
// A UTC second: a whole number in 0 .. 4294967295.
inline uint32_t UTCArg(py::handle value, const char* name) {
  return static_cast<uint32_t>(IntegerArg(value, name, 0, 0xffffffffLL));
}
// A detector array: kInfill (0), kRegular (1), or "infill" / "regular".
ENUMARRAY ArrayArg(py::handle value, const char* name = "array");
// Refuses a time window that ends before it starts (and, unless
// allowEmpty, one of no length): ValueError naming both ends.
void CheckWindow(uint32_t start, uint32_t end, bool allowEmpty = false,
                 const char* startName = "utc_start",
                 const char* endName = "utc_end");

// ---------------------------------------------------------------------------
// A fatal message as a C++ exception
// ---------------------------------------------------------------------------

// Thrown by the module's fatal handler; translated into morvextools.FatalError
// when it reaches Python.
struct LibraryFatal {
  std::string source;
  std::string text;
};

// ---------------------------------------------------------------------------
// Events as a numpy structured array
// ---------------------------------------------------------------------------

// Trivially copyable mirror of MorvexEvent, one field per member (names
// without the leading underscore), in the member order.
struct EventRecord {
  uint64_t Id;
  double Theta;
  double CosTheta2;
  double Phi;
  double Aux13;
  double Aux14;
  double Aux38;
  double Energy;
  double S1000;
  double S1000W;
  double S1000G;
  double S1000WG;
  double ErrEnergy;
  double ErrS1000;
  int32_t Aux39;
  uint32_t UTC;
  int32_t IsT5;
  int32_t Array;
  int32_t SortKey;
};

// Registers the numpy type of EventRecord (once, at module import).
void RegisterEventDtype();
py::dtype EventDtype();
// The events of an array (any 1-d structured array that has every field of
// the event type; other fields are ignored). Converted in one pass.
std::vector<MorvexEvent> EventsFromArray(py::handle events);
// A new structured array holding the events.
py::array ArrayFromEvents(const std::vector<MorvexEvent>& events);
// A structured array over the events' own memory (no copy): the array
// takes the vector over.
py::array ArrayFromEvents(std::vector<MorvexEvent>&& events);
// Refuses a read-only events array for a tool that changes the caller's
// events in place (ValueError naming the tool, what it changes and how to
// get a writeable array), before the tool runs: the change could not be
// written back.
void RequireWriteableEvents(py::handle events, const char* tool,
                            const char* change);
// Writes the events back into the caller's array (the tools that change or
// reorder the caller's events do so in place; RequireWriteableEvents has
// refused a read-only one).
void WriteBackEvents(py::handle target, const std::vector<MorvexEvent>& events);

// ---------------------------------------------------------------------------
// Arrays, histograms, element-wise functions
// ---------------------------------------------------------------------------

// Result arrays. A method's result is a fresh array of the caller's
// (ToNumpy, ToNumpy2: writeable). A property's value is a snapshot of the
// object's data, copied under the library lock (Snapshot, Snapshot2): it is
// marked read-only, since a write into the copy could never reach the
// object, and numpy then refuses the write instead of losing it.
template <typename T>
py::array_t<T> ToNumpy(const T* data, size_t n) {
  py::array_t<T> out(static_cast<py::ssize_t>(n));
  T* o = out.mutable_data();
  for (size_t i = 0; i < n; ++i) o[i] = data[i];
  return out;
}
template <typename T>
py::array_t<T> ToNumpy(const std::vector<T>& v) {
  return ToNumpy(v.data(), v.size());
}
// A rows x cols array from a row accessor.
template <typename F>
py::array_t<double> ToNumpy2(size_t rows, size_t cols, F at) {
  py::array_t<double> out(
      {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  auto o = out.mutable_unchecked<2>();
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j)
      o(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = at(i, j);
  return out;
}

// Marks an array read-only and returns it.
template <typename A>
A ReadOnly(A a) {
  py::detail::array_proxy(a.ptr())->flags &=
      ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}
template <typename T>
py::array_t<T> Snapshot(const T* data, size_t n) {
  return ReadOnly(ToNumpy(data, n));
}
template <typename T>
py::array_t<T> Snapshot(const std::vector<T>& v) {
  return ReadOnly(ToNumpy(v));
}
template <typename F>
py::array_t<double> Snapshot2(size_t rows, size_t cols, F at) {
  return ReadOnly(ToNumpy2(rows, cols, at));
}

// (contents, edges) of bins 1..n as read-only snapshots, or None for a
// histogram that does not exist.
py::object Histogram(const TH1F* h);

// Applies f element-wise over the broadcast of the arguments (numbers or
// arrays, converted to double) with the GIL released; a float when every
// argument is a number.
py::object MapArrays(const std::vector<py::object>& args,
                     const std::function<double(const double*)>& f);

std::vector<double> ToDoubles(py::handle values);

ENUMARRAY ToArray(int array);
// An array argument: a whole number (a float that holds one included; other
// values than 0 and 1 are passed on), or "infill" / "regular".
ENUMARRAY ToArray(py::handle array);
// The type of a tool's array argument, converted as ToArray does when the
// arguments are read (with the GIL): the value, not checked against 0 and 1
// here (the tools' own fatal checks refuse other values).
struct ArrayValue {
  int value = 0;
};

// A class-level pointer setting: `store` (which sets the library's pointer)
// runs under the library lock, and the object is kept alive from Python
// while it is set (None clears it). The getter returns the object or None.
void SetPointerSetting(const char* key, py::handle object,
                       const std::function<void()>& store);
// The object of a pointer setting as T* (null for None); another type
// raises TypeError naming the setting and the type it takes.
template <typename T>
T* PointerArg(py::handle object, const char* setting, const char* type) {
  if (object.is_none()) return nullptr;
  if (!py::isinstance<T>(object))
    throw py::type_error(
        std::string(setting) + " must be a " + type + " or None, not " +
        std::string(py::str(object.get_type().attr("__name__"))));
  return object.cast<T*>();
}
py::object GetPointerSetting(const char* key);
// Raises the pending Python exception of a signal (Ctrl-C: KeyboardInterrupt)
// from inside a library call, as the progress display does; for loops of
// the module's own that show no progress. Takes the GIL; at most one check
// every 20 ms.
void CheckSignals();

void BindFitOutcome(py::module_& m);

// Binding of each group of tools.
void BindCorrections(py::module_& m);
void BindEnergy(py::module_& m);
void BindStudies(py::module_& m);
void BindAnalysis(py::module_& m);

}  // namespace morvexpy

namespace pybind11 {
namespace detail {
template <>
struct type_caster<morvexpy::ArrayValue> {
  PYBIND11_TYPE_CASTER(morvexpy::ArrayValue, const_name("int"));
  bool load(handle src, bool) {
    value.value = static_cast<int>(morvexpy::ToArray(src));
    return true;
  }
  static handle cast(const morvexpy::ArrayValue& v, return_value_policy,
                     handle) {
    return PyLong_FromLong(v.value);
  }
};
}  // namespace detail
}  // namespace pybind11

#endif
