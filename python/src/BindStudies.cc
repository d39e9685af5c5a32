// Bindings of the weather-coefficient fit and the event-rate study.
#include <memory>

#include "Bindings.h"
#include "HexagonTools.h"
#include "WeatherTools.h"

namespace morvexpy {

namespace {

// Python objects behind the class-level pointer settings of the fitter.
py::dict& KeepAlive() {
  // Allocated on the heap and never deleted, so no static destructor drops Python references after
  // the interpreter has shut down.
  static py::dict* d = new py::dict();  // lives until the process ends
  return *d;
}

// A class-level pointer setting as a static property; the Python object is
// kept alive while the setting designates it.
template <typename Ptr, typename Set, typename C>
void PointerSetting(C& cls, const char* name, const char* key, Set set) {
  // Both accessors capture key as a bare pointer, so it has to outlive the class; the callers
  // below pass string literals. The key also has to differ per setting, because all of them share
  // one dictionary.
  cls.def_property_static(
      name,
      [key](py::object) -> py::object {
        // Reading returns the stored Python object itself, so a script gets back the very object
        // it assigned. The C++ pointer is not consulted: one set by other means than this property
        // does not show up here.
        return KeepAlive().contains(key) ? py::object(KeepAlive()[key])
                                         : py::object(py::none());
      },
      [key, set](py::object, py::object obj) {
        // The conversion comes before any change. An object of the wrong type throws here and
        // leaves both the pointer and the dictionary entry as they were.
        Ptr p = obj.is_none() ? nullptr : obj.cast<Ptr>();
        set(p);
        // The entry changes only after the pointer has moved on. Replacing or deleting it may drop
        // the last reference to the previous object, which would otherwise be destroyed while the
        // library still pointed to it. The contains test matters when None is assigned twice:
        // deleting an absent key would leave a Python KeyError pending.
        if (p)
          KeepAlive()[key] = obj;
        else if (KeepAlive().contains(key))
          PyDict_DelItemString(KeepAlive().ptr(), key);
      });
}

template <typename T, typename C>
void AddFitterExtras(C& cls) {
  cls.def_property_readonly(
      "FitOutcome",
      [](const T& t) {
        py::list out;
        for (int a = 0; a < 2; ++a) {
          py::list row;
          // Casting a const reference copies the element, so the lists are a snapshot that a later
          // Run does not alter. The result is read as FitOutcome[array][bin], with array 0 or 1.
          for (const auto& f : t._Fit[a]) row.append(py::cast(f));
          out.append(row);
        }
        return out;
      },
      "Fit outcome per array and sec(theta) bin, indexed like AlphaP.");
  PointerSetting<const WeatherData*>(
      cls, "SharedWeather", "WeatherCoeffFitter.SharedWeather",
      [](const WeatherData* p) { T::SharedWeather = p; });
  PointerSetting<HexagonData*>(cls, "SharedHexagons",
                               "WeatherCoeffFitter.SharedHexagons",
                               [](HexagonData* p) { T::SharedHexagons = p; });
}

template <typename T, typename C>
void AddRateExtras(C& cls) {
  // The lambda returns by value, so Python holds its own copy of the outcome and a later Fit
  // leaves it unchanged.
  cls.def_property_readonly(
      "RateFitOutcome", [](const T& t) { return t._RateFit; },
      "Outcome of the rate fit.");
}

}  // namespace

// Registration order matters: pybind11 looks up a base class when the derived one is created.
// WeatherData must therefore be registered before this function runs, and WeatherCoeffFitter
// before EventRate.
void BindStudies(py::module_& m) {
  auto fitter =
      py::class_<WeatherCoeffFitter, WeatherData>(
          m, "WeatherCoeffFitter",
          "Fit of the weather coefficients from the hourly event rate.")
          .def(py::init([](int array, unsigned start, unsigned end,
                           double lower, py::object events, int nBins,
                           double upper, bool onEnergy) {
                 // The numpy array is read before Call because Call releases the GIL. Inside the
                 // lambda only C++ data may be touched; the same split recurs in the other
                 // bindings that take Python arguments.
                 std::vector<MorvexEvent> ev = EventsFromArray(events);
                 // The unique_ptr passes ownership to the new Python object. If the constructor
                 // throws, unwinding frees the library lock and takes the GIL back before the
                 // exception reaches Python.
                 return Call([&] {
                   return std::make_unique<WeatherCoeffFitter>(
                       ToArray(array), start, end, lower, ev, nBins, upper,
                       onEnergy);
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
          .def_readonly("UTCStart", &WeatherCoeffFitter::_UTCStart)
          .def_readonly("UTCEnd", &WeatherCoeffFitter::_UTCEnd)
          .def_property_readonly("Array",
                                 [](const WeatherCoeffFitter& f) {
                                   return static_cast<int>(f._Array);
                                 })
          .def_readonly("HourCrit1", &WeatherCoeffFitter::_HourCrit1)
          .def_readonly("HourCrit2", &WeatherCoeffFitter::_HourCrit2)
          .def_readonly("NSelected", &WeatherCoeffFitter::_NSelected)
          .def_property_readonly(
              "Counts",
              [](const WeatherCoeffFitter& f) {
                // The first row sets the width, and no rows at all give a 0 x 0 array. The
                // accessor below pads shorter rows with zeros and drops what exceeds the width:
                // rows of 4 and 2 hours give a 2 x 4 array whose second row ends in two zeros.
                const size_t cols = f._Counts.empty() ? 0 : f._Counts[0].size();
                return ToNumpy2(
                    f._Counts.size(), cols, [&](size_t i, size_t j) {
                      return j < f._Counts[i].size()
                                 ? static_cast<double>(f._Counts[i][j])
                                 : 0.;
                    });
              },
              "Event count per sec(theta) bin (rows) and hour (columns).")
          .def_readonly("CurrentBin", &WeatherCoeffFitter::_CurrentBin)
          .def_readonly("HourWidth", &WeatherCoeffFitter::_HourWidth)
          .def_readonly("NHours", &WeatherCoeffFitter::_NHours)
          .def_readonly("BExponent", &WeatherCoeffFitter::_BExponent)
          .def_readonly("SpectralIndex", &WeatherCoeffFitter::_SpectralIndex)
          .def_readonly("MinExposure", &WeatherCoeffFitter::_MinExposure)
          .def_property_readonly(
              "HourP",
              [](const WeatherCoeffFitter& f) { return ToNumpy(f._HourP); })
          .def_property_readonly(
              "HourRho",
              [](const WeatherCoeffFitter& f) { return ToNumpy(f._HourRho); })
          .def_property_readonly("HourRhoDaily",
                                 [](const WeatherCoeffFitter& f) {
                                   // ToNumpy copies, so the array stays valid when the fitter
                                   // refills its vector, and editing it in Python does not reach
                                   // the fitter.
                                   return ToNumpy(f._HourRhoDaily);
                                 })
          .def_property_readonly("HourArea", [](const WeatherCoeffFitter& f) {
            return ToNumpy(f._HourArea);
          });
  AddFitterExtras<WeatherCoeffFitter>(fitter);

  // Naming the fitter as base lets Python reach Run, Counts, FitOutcome and the shared settings
  // through an EventRate too. Dump is bound again below and hides the inherited one.
  auto rate =
      py::class_<EventRate, WeatherCoeffFitter>(
          m, "EventRate",
          "Observed against expected daily modulation of the event rate.")
          .def(py::init([](int array, unsigned start, unsigned end, double eMin,
                           py::object events, double eMax, bool onEnergy) {
                 std::vector<MorvexEvent> ev = EventsFromArray(events);
                 return Call([&] {
                   return std::make_unique<EventRate>(
                       ToArray(array), start, end, eMin, ev, eMax, onEnergy);
                 });
               }),
               py::arg("array"), py::arg("utc_start"), py::arg("utc_end"),
               py::arg("e_min"), py::arg("events"), py::arg("e_max"),
               py::arg("select_on_energy") = true)
          .def("Compute", [](EventRate& r) { Call([&] { r.Compute(); }); })
          .def(
              "Fit",
              [](EventRate& r, py::object events, int unused) {
                // Fit works on this local copy. Any reordering or change it makes to the events is
                // not written back to the caller's array.
                std::vector<MorvexEvent> ev = EventsFromArray(events);
                Call([&] { r.Fit(ev, unused); });
              },
              py::arg("events"), py::arg("unused") = 0)
          .def(
              "ExpectedRate",
              [](EventRate& r, unsigned bin, py::object par) {
                // Declared outside the lambda because the library receives a pointer into it,
                // which must stay valid for the whole call.
                std::vector<double> p;
                if (!par.is_none()) {
                  p = ToDoubles(par);
                  // An empty sequence is refused here as well, so p is empty below only when par
                  // was None. That is what makes the empty test a reliable sign to pass a null
                  // pointer.
                  if (p.size() != 3)
                    throw py::value_error("three parameters are expected");
                }
                return Call([&] {
                  return r.ExpectedRate(bin, p.empty() ? nullptr : p.data());
                });
              },
              py::arg("hour_bin"), py::arg("par") = py::none())
          .def(
              "Dump", [](EventRate& r, int id) { Call([&] { r.Dump(id); }); },
              py::arg("run_id"))
          .def_property_static(
              "CacheEfficiencies",
              [](py::object) { return EventRate::CacheEfficiencies; },
              [](py::object, bool v) { EventRate::CacheEfficiencies = v; })
          .def_readonly("NDayBins", &EventRate::_NDayBins)
          .def_readonly("EMin", &EventRate::_EMin)
          .def_readonly("EMax", &EventRate::_EMax)
          .def_property_readonly(
              "Expected",
              [](const EventRate& r) { return ToNumpy(r._Expected); })
          .def_property_readonly(
              "Observed",
              [](const EventRate& r) { return ToNumpy(r._Observed); })
          .def_property_readonly(
              "AreaSum", [](const EventRate& r) { return ToNumpy(r._AreaSum); })
          .def_property_readonly(
              "ErrObserved",
              [](const EventRate& r) { return ToNumpy(r._ErrObserved); })
          .def_property_readonly(
              "Param", [](const EventRate& r) { return ToNumpy(r._Param, 3); })
          .def_property_readonly("ErrParam", [](const EventRate& r) {
            // The length is given explicitly because a bare pointer carries none. It equals the
            // count ExpectedRate demands, so Param can be handed back as par.
            return ToNumpy(r._ErrParam, 3);
          });
  AddRateExtras<EventRate>(rate);
}

}  // namespace morvexpy
