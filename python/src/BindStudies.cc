// Bindings of the weather-coefficient fit and the event-rate study.
#include <memory>
#include <type_traits>

#include "Bindings.h"
#include "HexagonTools.h"
#include "WeatherTools.h"

namespace morvexpy {

namespace {

// The most sec(theta) bins a fit may ask for (the table covers sec(theta)
// from 1 to 2; the weather coefficients file holds 5 bins per array).
constexpr int kMaxSecThetaBins = 100;

// A class-level pointer setting as a static property; the Python object is
// kept alive while the setting designates it.
template <typename Ptr, typename Set, typename C>
void PointerSetting(C& cls, const char* name, const char* key, const char* type,
                    Set set) {
  // The lambdas capture key and type as bare pointers, so both strings must live as long as the
  // property; the callers below pass string literals. The getter is given nothing but the key, so
  // a read goes through what is kept under that key and not through the static C++ pointer. Getter
  // and setter must therefore share one key, and a key must not be reused for another setting.
  cls.def_property_static(
      name, [key](py::object) { return GetPointerSetting(key); },
      [key, type, set](py::object, py::object obj) {
        // The pointer is stripped before the const, so const WeatherData* and HexagonData* give
        // WeatherData and HexagonData. Converting first means that an argument which makes this
        // throw leaves the present setting untouched.
        Ptr p = PointerArg<std::remove_const_t<std::remove_pointer_t<Ptr>>>(
            obj, key, type);
        // The object and the assignment of its raw pointer are handed over together. Assigning the
        // static directly would change the pointer without changing which object is kept alive.
        SetPointerSetting(key, obj, [p, set] { set(p); });
      });
}

// T must be named by the caller, while C is deduced from the class object. The two pointer
// settings are static members of T, so a change made through one fitter is seen by all of them.
template <typename T, typename C>
void AddFitterExtras(C& cls) {
  cls.def_property_readonly(
      "FitOutcome",
      [](const T& t) {
        // Declared before the lists, so it is destroyed after them and covers the whole walk over
        // _Fit.
        LibraryAccess access;
        py::list out;
        for (int a = 0; a < 2; ++a) {
          py::list row;
          // Casting an lvalue makes a copy, so the Python objects do not point into _Fit and stay
          // valid when the fitter changes or goes away.
          for (const auto& f : t._Fit[a]) row.append(py::cast(f));
          out.append(py::tuple(row));
        }
        // The result has two rows even when nothing is stored: with 5 bins per array it is two
        // tuples of 5, with empty vectors two empty tuples. Tuples also refuse item assignment,
        // which would alter just the copy.
        return py::tuple(out);
      },
      "Fit outcome per array and sec(theta) bin, indexed like AlphaP (a "
      "tuple of tuples: a snapshot).");
  PointerSetting<const WeatherData*>(
      cls, "SharedWeather", "WeatherCoeffFitter.SharedWeather", "WeatherData",
      [](const WeatherData* p) { T::SharedWeather = p; });
  // Unlike SharedWeather this pointer is not const, so the library is able to modify the
  // Python-owned object through it.
  PointerSetting<HexagonData*>(
      cls, "SharedHexagons", "WeatherCoeffFitter.SharedHexagons", "HexagonData",
      [](HexagonData* p) { T::SharedHexagons = p; });
}

template <typename T, typename C>
void AddRateExtras(C& cls) {
  cls.def_property_readonly(
      "RateFitOutcome",
      [](const T& t) {
        LibraryAccess access;
        // The lambda returns by value, so the copy is made while access is still held.
        return t._RateFit;
      },
      "Outcome of the rate fit.");
}

}  // namespace

// WeatherData must be registered in the module before this runs, because pybind11 refuses a class
// whose base it does not know.
void BindStudies(py::module_& m) {
  auto fitter =
      py::class_<WeatherCoeffFitter, Holder<WeatherCoeffFitter>, WeatherData>(
          m, "WeatherCoeffFitter",
          "Fit of the weather coefficients from the hourly event rate.")
          .def(py::init([](ArrayValue arrayArg, py::object utcStart,
                           py::object utcEnd, double lower, py::object events,
                           py::object bins, double upper, bool onEnergy) {
                 const int array = arrayArg.value;
                 const uint32_t start = UTCArg(utcStart, "utc_start");
                 const uint32_t end = UTCArg(utcEnd, "utc_end");
                 // The window and the bin count are checked before the events are converted, so
                 // bad values fail before that work. The bin limit bounds the table: one year of
                 // 8760 hours takes 5 x 8760 x 4 = 175,200 bytes with the default, and 3,504,000
                 // bytes with 100 bins.
                 CheckWindow(start, end);
                 // The hourly counts take n_bins x hours x 4 bytes.
                 const int nBins = IntArg(bins, "n_bins", 1, kMaxSecThetaBins);
                 std::vector<MorvexEvent> ev = EventsFromArray(events);
                 // All Python arguments are C++ values by now, so the lambda touches no Python
                 // object. Capturing by reference works because Call returns the lambda's result,
                 // so it has run before these locals end.
                 return Call([&] {
                   return MakeHeld<WeatherCoeffFitter>(ToArray(array), start,
                                                       end, lower, ev, nBins,
                                                       upper, onEnergy);
                 });
               }),
               py::arg("array"), py::arg("utc_start"), py::arg("utc_end"),
               py::arg("lower"), py::arg("events"), py::arg("n_bins") = 5,
               py::arg("upper") = 1e30, py::arg("select_on_energy") = true)
          .def("Run", [](WeatherCoeffFitter& f) { Call([&] { f.Run(); }); })
          .def(
              "Dump",
              [](WeatherCoeffFitter& f, int id) { Call([&] { f.Dump(id); }); },
              py::arg("run_id"))
          .def_property_readonly("UTCStart",
                                 Member(&WeatherCoeffFitter::_UTCStart))
          .def_property_readonly("UTCEnd", Member(&WeatherCoeffFitter::_UTCEnd))
          .def_property_readonly("Array",
                                 [](const WeatherCoeffFitter& f) {
                                   LibraryAccess access;
                                   return static_cast<int>(f._Array);
                                 })
          .def_property_readonly("HourCrit1",
                                 Member(&WeatherCoeffFitter::_HourCrit1))
          .def_property_readonly("HourCrit2",
                                 Member(&WeatherCoeffFitter::_HourCrit2))
          .def_property_readonly("NSelected",
                                 Member(&WeatherCoeffFitter::_NSelected))
          .def_property_readonly(
              "Counts",
              [](const WeatherCoeffFitter& f) {
                LibraryAccess access;
                // The first row sets the width. The empty test keeps _Counts[0] from being read
                // when there are no rows, which gives a 0 x 0 result.
                const size_t cols = f._Counts.empty() ? 0 : f._Counts[0].size();
                return Snapshot2(
                    f._Counts.size(), cols, [&](size_t i, size_t j) {
                      // Rows may differ in length: with rows of 24 and 20 hours, columns 20 to 23
                      // of the second read as 0. Entries of a row beyond the width of the first
                      // are left out.
                      return j < f._Counts[i].size()
                                 ? static_cast<double>(f._Counts[i][j])
                                 : 0.;
                    });
              },
              "Event count per sec(theta) bin (rows) and hour (columns).")
          .def_property_readonly("CurrentBin",
                                 Member(&WeatherCoeffFitter::_CurrentBin))
          .def_property_readonly("HourWidth",
                                 Member(&WeatherCoeffFitter::_HourWidth))
          .def_property_readonly("NHours", Member(&WeatherCoeffFitter::_NHours))
          .def_property_readonly("BExponent",
                                 Member(&WeatherCoeffFitter::_BExponent))
          .def_property_readonly("SpectralIndex",
                                 Member(&WeatherCoeffFitter::_SpectralIndex))
          .def_property_readonly("MinExposure",
                                 Member(&WeatherCoeffFitter::_MinExposure))
          .def_property_readonly("HourP",
                                 [](const WeatherCoeffFitter& f) {
                                   // Each read of the property takes a new snapshot, so a Python
                                   // loop should fetch it once and index the result.
                                   LibraryAccess access;
                                   return Snapshot(f._HourP);
                                 })
          .def_property_readonly("HourRho",
                                 [](const WeatherCoeffFitter& f) {
                                   LibraryAccess access;
                                   return Snapshot(f._HourRho);
                                 })
          .def_property_readonly("HourRhoDaily",
                                 [](const WeatherCoeffFitter& f) {
                                   LibraryAccess access;
                                   return Snapshot(f._HourRhoDaily);
                                 })
          .def_property_readonly("HourArea", [](const WeatherCoeffFitter& f) {
            LibraryAccess access;
            return Snapshot(f._HourArea);
          });
  AddFitterExtras<WeatherCoeffFitter>(fitter);

  // This must follow the registration of WeatherCoeffFitter, its base here. Python instances
  // inherit Run, Counts, FitOutcome and the rest, while the Dump defined below hides the inherited
  // one.
  auto rate =
      py::class_<EventRate, Holder<EventRate>, WeatherCoeffFitter>(
          m, "EventRate",
          "Observed against expected daily modulation of the event rate.")
          .def(py::init([](ArrayValue arrayArg, py::object utcStart,
                           py::object utcEnd, double eMin, py::object events,
                           double eMax, bool onEnergy) {
                 const int array = arrayArg.value;
                 const uint32_t start = UTCArg(utcStart, "utc_start");
                 const uint32_t end = UTCArg(utcEnd, "utc_end");
                 CheckWindow(start, end);
                 std::vector<MorvexEvent> ev = EventsFromArray(events);
                 return Call([&] {
                   return MakeHeld<EventRate>(ToArray(array), start, end, eMin,
                                              ev, eMax, onEnergy);
                 });
               }),
               py::arg("array"), py::arg("utc_start"), py::arg("utc_end"),
               py::arg("e_min"), py::arg("events"), py::arg("e_max"),
               py::arg("select_on_energy") = true)
          .def("Compute", [](EventRate& r) { Call([&] { r.Compute(); }); })
          .def(
              "Fit",
              [](EventRate& r, py::object events, int unused) {
                // These events come from the argument of this call and are converted anew each
                // time; the list given to the constructor is not reused here.
                std::vector<MorvexEvent> ev = EventsFromArray(events);
                Call([&] { r.Fit(ev, unused); });
              },
              py::arg("events"), py::arg("unused") = 0)
          .def(
              "ExpectedRate",
              [](EventRate& r, unsigned bin, py::object par) {
                // An empty p stands for None and becomes a null pointer below. An empty sequence
                // cannot be mistaken for it, since its size of 0 fails the test for three and
                // raises ValueError.
                std::vector<double> p;
                if (!par.is_none()) {
                  p = ToDoubles(par);
                  if (p.size() != 3)
                    throw py::value_error("three parameters are expected");
                }
                // The raw pointer carries no length, hence the size check above. It points into
                // the local p, so it is valid for the duration of this call.
                return Call([&] {
                  return r.ExpectedRate(bin, p.empty() ? nullptr : p.data());
                });
              },
              py::arg("hour_bin"), py::arg("par") = py::none())
          .def(
              "Dump", [](EventRate& r, int id) { Call([&] { r.Dump(id); }); },
              py::arg("run_id"))
          .def_property_static("CacheEfficiencies",
                               GetSetting(&EventRate::CacheEfficiencies),
                               SetSetting(&EventRate::CacheEfficiencies))
          .def_property_readonly("NDayBins", Member(&EventRate::_NDayBins))
          .def_property_readonly("EMin", Member(&EventRate::_EMin))
          .def_property_readonly("EMax", Member(&EventRate::_EMax))
          .def_property_readonly("Expected",
                                 [](const EventRate& r) {
                                   LibraryAccess access;
                                   return Snapshot(r._Expected);
                                 })
          .def_property_readonly("Observed",
                                 [](const EventRate& r) {
                                   LibraryAccess access;
                                   return Snapshot(r._Observed);
                                 })
          .def_property_readonly("AreaSum",
                                 [](const EventRate& r) {
                                   LibraryAccess access;
                                   return Snapshot(r._AreaSum);
                                 })
          .def_property_readonly("ErrObserved",
                                 [](const EventRate& r) {
                                   LibraryAccess access;
                                   return Snapshot(r._ErrObserved);
                                 })
          .def_property_readonly("Param",
                                 [](const EventRate& r) {
                                   LibraryAccess access;
                                   // The length is passed explicitly, unlike for the hourly
                                   // members. It is the same three that ExpectedRate demands for
                                   // par, so the numbers must change together.
                                   return Snapshot(r._Param, 3);
                                 })
          .def_property_readonly("ErrParam", [](const EventRate& r) {
            LibraryAccess access;
            return Snapshot(r._ErrParam, 3);
          });
  AddRateExtras<EventRate>(rate);
}

}  // namespace morvexpy
