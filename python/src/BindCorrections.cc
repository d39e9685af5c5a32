// Bindings of the fit outcome record, the geomagnetic and weather
// corrections, the weather data store and the hexagon data.
#include <memory>

#include "Bindings.h"
#include "GMFTools.h"
#include "HexagonTools.h"
#include "WeatherTools.h"

namespace morvexpy {

namespace {

// A UTC second of an element-wise argument, truncated toward zero; a value
// outside the unsigned 32-bit range (negative, NaN, infinite) has no
// conversion and is refused.
unsigned U32(double v) {
  // The range test is written negated so that NaN, for which both comparisons are false, is
  // refused too. The bounds are open because the cast truncates: -0.5 becomes 0 and 4294967295.5
  // becomes 4294967295, while -1 and 4294967296 would have no unsigned 32-bit value.
  if (!(v > -1. && v < 4294967296.))
    throw py::value_error("a UTC second must lie in 0 .. 4294967295 (got " +
                          std::to_string(v) + ")");
  return static_cast<unsigned>(v);
}

// A bool array (or a bool for numbers) from the element-wise map.
py::object AsBool(py::object values) {
  // The callbacks can only hand back doubles, so a truth value travels as 1. or 0. and is turned
  // back here. A Python float becomes a bool; any other result must have numpy's astype method.
  if (py::isinstance<py::float_>(values))
    return py::bool_(values.cast<double>() != 0.);
  return values.attr("astype")("bool");
}

// The 2 x _NBins coefficient table of a weather store.
py::array_t<double> Table(const WeatherData& w, double* const (&t)[2]) {
  // Row a is the array and column k the sec(theta) bin. A null row pointer gives a row of zeros
  // instead of being dereferenced.
  return Snapshot2(2, w._NBins,
                   [&](size_t a, size_t k) { return t[a] ? t[a][k] : 0.; });
}

// T is the C++ class the lambdas receive and has to be named by the caller; C, the pybind11 class
// object, is deduced from the argument.
template <typename T, typename C>
void AddWeatherCoverage(C& cls) {
  cls.def("FirstUTC",
          [](const T& w) { return Call([&] { return w.FirstUTC(); }); });
  cls.def("LastUTC",
          [](const T& w) { return Call([&] { return w.LastUTC(); }); });
  cls.def(
      "Gaps",
      [](const T& w, double minSeconds) {
        auto gaps = Call([&] { return w.Gaps(minSeconds); });
        // Each gap is one row: column 0 is the record before it, column 1 the record after it.
        // Without gaps the table has 0 rows and still 2 columns. UTC seconds of 32 bits fit a
        // double exactly.
        return ToNumpy2(gaps.size(), 2, [&](size_t i, size_t j) {
          return static_cast<double>(j == 0 ? gaps[i].first : gaps[i].second);
        });
      },
      py::arg("min_seconds"),
      "Gaps of at least min_seconds as rows (from, to) of UTC seconds.");
}

// T must offer MissingMonths both with and without an array argument, since each overload below
// calls one of the two forms. pybind11 tells the overloads apart by the number of arguments.
template <typename T, typename C>
void AddHexagonCoverage(C& cls) {
  cls.def(
      "MissingMonths",
      [](const T& h, py::object utcStart, py::object utcEnd) {
        const uint32_t start = UTCArg(utcStart, "utc_start");
        const uint32_t end = UTCArg(utcEnd, "utc_end");
        // Both ends are converted and the window is checked before Call, so a refused argument
        // never reaches the search for months.
        CheckWindow(start, end, true);
        return Call([&] { return h.MissingMonths(start, end); });
      },
      py::arg("utc_start"), py::arg("utc_end"),
      "Months (\"YYYY-MM\") of the window without samples of the array of "
      "the object.");
  cls.def(
      "MissingMonths",
      [](const T& h, ArrayValue arrayArg, py::object utcStart,
         py::object utcEnd) {
        // The plain int is taken out first and turned into the library's array type by ToArray
        // only where the library is called.
        const int array = arrayArg.value;
        const uint32_t start = UTCArg(utcStart, "utc_start");
        const uint32_t end = UTCArg(utcEnd, "utc_end");
        CheckWindow(start, end, true);
        return Call(
            [&] { return h.MissingMonths(ToArray(array), start, end); });
      },
      py::arg("array"), py::arg("utc_start"), py::arg("utc_end"),
      "Months (\"YYYY-MM\") of the window without samples of the array.");
}

// Per-array members of HexagonData as a pair of arrays.
template <typename V>
py::tuple PerArray(const V (&v)[2]) {
  // The two arrays have series of different lengths, so the result is a tuple of two separate
  // arrays and not a table with two rows. Item 0 is the infill array, item 1 the regular one.
  return py::make_tuple(Snapshot(v[0]), Snapshot(v[1]));
}

// Shared path of the coefficient setters: set selects the member function, array the row to
// replace, and values must hold one number for each bin.
void SetTable(WeatherData& w, void (WeatherData::*set)(int, const double*),
              int array, py::handle values) {
  // The setter gets a bare pointer without a length, so the size has to be checked before it is
  // called. With 5 bins, a list of 4 values raises ValueError and leaves the table as it was.
  std::vector<double> v = ToDoubles(values);
  if (v.size() != w._NBins)
    throw py::value_error("one value per sec(theta) bin is expected");
  Call([&] { (w.*set)(array, v.data()); });
}

}  // namespace

// No constructor is bound, so Python code cannot create a FitOutcome and only receives ones made
// in C++. Its fields are exposed as read-only properties.
void BindFitOutcome(py::module_& m) {
  py::class_<FitOutcome>(m, "FitOutcome",
                         "Outcome of one fit: status, minimiser figures and "
                         "the covariance of the variable parameters.")
      .def_property_readonly("Status",
                             [](const FitOutcome& f) {
                               // The guard needs a name: an unnamed temporary would be destroyed
                               // at the end of its own statement, before the field is read. The
                               // same holds for each LibraryAccess below.
                               LibraryAccess access;
                               return static_cast<int>(f._Status);
                             })
      .def_property_readonly("StatusName", &FitOutcome::StatusName)
      .def_property_readonly("Ok", &FitOutcome::Ok)
      .def_property_readonly("ErrorFlag", Member(&FitOutcome::_ErrorFlag))
      .def_property_readonly("EDM", Member(&FitOutcome::_EDM))
      .def_property_readonly("FMin", Member(&FitOutcome::_FMin))
      .def_property_readonly("LogLikelihood",
                             Member(&FitOutcome::_LogLikelihood))
      .def_property_readonly("NPoints", Member(&FitOutcome::_NPoints))
      .def_property_readonly("NFree", Member(&FitOutcome::_NFree))
      .def_property_readonly("NDF", Member(&FitOutcome::_NDF))
      .def_property_readonly("CovStatus", Member(&FitOutcome::_CovStatus))
      .def_property_readonly(
          "Covariance",
          [](const FitOutcome& f) {
            LibraryAccess access;
            // A negative count would wrap to a huge size_t, so it is treated as 0 and the result
            // is an empty 0 x 0 matrix. Three free parameters give a 3 x 3 matrix.
            const size_t n = f._NFree > 0 ? static_cast<size_t>(f._NFree) : 0;
            return Snapshot2(n, n, [&](size_t i, size_t j) {
              return f.Cov(static_cast<int>(i), static_cast<int>(j));
            });
          })
      .def_property_readonly(
          "MinosUpper",
          [](const FitOutcome& f) {
            LibraryAccess access;
            return Snapshot(f._MinosUpper);
          },
          "MINOS upper errors (>= 0) of the variable parameters; empty when "
          "MINOS was not run for this fit.")
      .def_property_readonly(
          "MinosLower",
          [](const FitOutcome& f) {
            LibraryAccess access;
            return Snapshot(f._MinosLower);
          },
          "MINOS lower errors (<= 0) of the variable parameters; empty when "
          "MINOS was not run for this fit.")
      .def_property_readonly(
          "MinosStatus",
          [](const FitOutcome& f) {
            LibraryAccess access;
            return Snapshot(f._MinosStatus);
          },
          "Per variable parameter: 0 when both MINOS errors were found.")
      .def_property_readonly(
          "AtLimit",
          [](const FitOutcome& f) {
            LibraryAccess access;
            // std::vector<bool> has no contiguous storage: copied one by one.
            py::array_t<bool> out(static_cast<py::ssize_t>(f._AtLimit.size()));
            // mutable_data() throws for an array that is not writeable, so the elements are filled
            // before the array goes through ReadOnly.
            bool* o = out.mutable_data();
            for (size_t i = 0; i < f._AtLimit.size(); ++i) o[i] = f._AtLimit[i];
            return ReadOnly(out);
          },
          "Per variable parameter: whether it ended at a bound of its range.")
      .def_property_readonly(
          "NextMinimumDelta", Member(&FitOutcome::_NextMinimumDelta),
          "Several-start fits: objective of the best other distinct minimum "
          "minus the best one; -1 when there was none.")
      .def("__repr__", [](const FitOutcome& f) {
        return "<FitOutcome " + std::string(f.StatusName()) +
               " fmin=" + std::to_string(f._FMin) +
               " ndf=" + std::to_string(f._NDF) + ">";
      });
  // The constants are exported as plain ints, cast in the same way as the Status property, so that
  // Python code can compare the two directly.
  m.attr("kFitNotRun") = static_cast<int>(kFitNotRun);
  m.attr("kFitOk") = static_cast<int>(kFitOk);
  m.attr("kFitFailed") = static_cast<int>(kFitFailed);
  m.attr("kFitNoData") = static_cast<int>(kFitNoData);
}

// The order of registration matters: pybind11 looks up a base class when the derived one is
// registered, so WeatherData has to come before WeatherCorrector. Both also use the same Holder
// template, because pybind11 refuses a derived class whose kind of holder does not match its
// base's.
void BindCorrections(py::module_& m) {
  // --- geomagnetic correction ----------------------------------------------
  py::class_<GMFCorrector, Holder<GMFCorrector>>(
      m, "GMFCorrector", "Geomagnetic correction of the shower size.")
      .def(py::init(
          [] { return Call([] { return MakeHeld<GMFCorrector>(); }); }))
      .def(
          "CorrectSRef",
          [](const GMFCorrector& g, py::object theta, py::object phi,
             py::object s) {
            // The callback sees one element of each argument in the order of the braced list: x[0]
            // is theta, x[1] phi and x[2] s. A change in the list needs the same change in the
            // indices.
            return MapArrays({theta, phi, s}, [&](const double* x) {
              return g.CorrectSRef(x[0], x[1], x[2]);
            });
          },
          py::arg("theta"), py::arg("phi"), py::arg("s"),
          "Corrected size for zenith and azimuth angles (degrees); numbers or "
          "arrays.")
      .def(
          "CorrectSRef",
          [](const GMFCorrector& g, py::object events) {
            // Writeability is checked first, so that a read-only array fails before any event is
            // converted or corrected.
            RequireWriteableEvents(events, "GMFCorrector.CorrectSRef",
                                   "fills S1000G of the events");
            // The events are corrected in a vector of their own and reach the caller's array only
            // in WriteBackEvents. If a correction throws, that step is skipped and the array keeps
            // its old values.
            std::vector<MorvexEvent> ev = EventsFromArray(events);
            Call([&] {
              for (MorvexEvent& e : ev) g.CorrectSRef(e);
            });
            WriteBackEvents(events, ev);
            // The lambda is called on the spot and collects the corrected sizes in the order of
            // the events, so element i of the result belongs to event i of the argument.
            return ToNumpy(std::vector<double>([&] {
              std::vector<double> s;
              s.reserve(ev.size());
              for (const MorvexEvent& e : ev) s.push_back(e._S1000G);
              return s;
            }()));
          },
          py::arg("events"),
          "Fills S1000G of the events (in place) and returns it; a read-only "
          "array raises ValueError.")
      .def_property_readonly("ThetaB", Member(&GMFCorrector::_ThetaB))
      .def_property_readonly("PhiB", Member(&GMFCorrector::_PhiB))
      .def_property_readonly("UBx", Member(&GMFCorrector::_UBx))
      .def_property_readonly("UBy", Member(&GMFCorrector::_UBy))
      .def_property_readonly("UBz", Member(&GMFCorrector::_UBz))
      .def_property_readonly("GAmplitude", Member(&GMFCorrector::_GAmplitude))
      .def_property_readonly("GExponent", Member(&GMFCorrector::_GExponent));

  // --- weather data store ----------------------------------------------------
  auto weather =
      py::class_<WeatherData, Holder<WeatherData>>(
          m, "WeatherData",
          "Weather records and coefficients read from the "
          "weather directory.")
          .def(py::init([](int nBins) {
                 // py::init takes a factory here rather than a constructor signature, so that
                 // construction, which reads the weather files, runs inside Call.
                 return Call([&] { return MakeHeld<WeatherData>(nBins); });
               }),
               py::arg("n_bins"))
          .def(
              "Index",
              [](const WeatherData& w, py::object utc) {
                return MapArrays({utc}, [&](const double* x) {
                  // The cast is exact, as an int fits a double. With records at 100, 200 and 300,
                  // second 250 gives 1, second 50 gives 0 and second 400 gives 2; a store without
                  // records gives -1.
                  return static_cast<double>(w.Index(U32(x[0])));
                });
              },
              py::arg("utc"))
          .def(
              "Pressure",
              [](const WeatherData& w, py::object utc, int q) {
                return MapArrays({utc}, [&](const double* x) {
                  // Pressure is interpolated between the two records around utc, except in the
                  // first interval and after the last record. With records at 100, 200 and 300
                  // holding 860, 870 and 880, second 250 gives 875 but second 150 gives 860. If
                  // the quality number of the record at Index is above q, the result is kInvalid.
                  return w.Pressure(U32(x[0]), q);
                });
              },
              py::arg("utc"), py::arg("max_quality"))
          .def(
              "Density",
              [](const WeatherData& w, py::object utc, int q) {
                return MapArrays({utc}, [&](const double* x) {
                  // Density follows the same interpolation and quality rules as Pressure.
                  return w.Density(U32(x[0]), q);
                });
              },
              py::arg("utc"), py::arg("max_quality"))
          .def(
              "DailyDensity",
              [](const WeatherData& w, py::object utc, int q) {
                return MapArrays({utc}, [&](const double* x) {
                  // The daily value is not interpolated: it is the one stored with the record that
                  // Index finds, or kInvalid when that record's quality number is above q.
                  return w.DailyDensity(U32(x[0]), q);
                });
              },
              py::arg("utc"), py::arg("max_quality"))
          .def(
              "SetAlphaP",
              [](WeatherData& w, ArrayValue aArg, py::handle v) {
                const int a = aArg.value;
                // AlphaP scales the difference between the pressure and P0 in the correction
                // factor.
                SetTable(w, &WeatherData::SetAlphaP, a, v);
              },
              py::arg("array"), py::arg("values"))
          .def(
              "SetAlphaRho",
              [](WeatherData& w, ArrayValue aArg, py::handle v) {
                const int a = aArg.value;
                // AlphaRho scales the difference between the daily density and Rho0.
                SetTable(w, &WeatherData::SetAlphaRho, a, v);
              },
              py::arg("array"), py::arg("values"))
          .def(
              "SetBetaRho",
              [](WeatherData& w, ArrayValue aArg, py::handle v) {
                const int a = aArg.value;
                // BetaRho scales the difference between the density two hours before the event and
                // the daily density. WeatherCorrector inherits this setter, so new values change
                // its later corrections.
                SetTable(w, &WeatherData::SetBetaRho, a, v);
              },
              py::arg("array"), py::arg("values"))
          .def_property_readonly("Time",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   // Time, Quality, P, Rho and RhoDaily run in parallel: element i
                                   // of each belongs to the same record, and each has NRecords
                                   // elements.
                                   return Snapshot(w._Time);
                                 })
          .def_property_readonly("Quality",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Snapshot(w._Quality);
                                 })
          .def_property_readonly("P",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Snapshot(w._P);
                                 })
          .def_property_readonly("Rho",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Snapshot(w._Rho);
                                 })
          .def_property_readonly("RhoDaily",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Snapshot(w._RhoDaily);
                                 })
          .def_property_readonly("P0", Member(&WeatherData::_P0))
          .def_property_readonly("Rho0", Member(&WeatherData::_Rho0))
          .def_property_readonly("AlphaP",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   // The coefficient tables have shape (2, NBins), with the row
                                   // chosen by the array and the column by the sec(theta) bin.
                                   return Table(w, w._AlphaP);
                                 })
          .def_property_readonly("ErrAlphaP",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._ErrAlphaP);
                                 })
          .def_property_readonly("AlphaRho",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._AlphaRho);
                                 })
          .def_property_readonly("ErrAlphaRho",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._ErrAlphaRho);
                                 })
          .def_property_readonly("BetaRho",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._BetaRho);
                                 })
          .def_property_readonly("ErrBetaRho",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._ErrBetaRho);
                                 })
          .def_property_readonly("Decay",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._Decay);
                                 })
          .def_property_readonly("ErrDecay",
                                 [](const WeatherData& w) {
                                   LibraryAccess access;
                                   return Table(w, w._ErrDecay);
                                 })
          .def_property_readonly("NRecords", Member(&WeatherData::_NRecords))
          .def_property_readonly("NBins", Member(&WeatherData::_NBins));
  // Being an attribute of the class, the marker is also reached through WeatherCorrector. The
  // lookups return it instead of raising, so callers have to compare with it before using a value.
  weather.attr("kInvalid") = WeatherData::kInvalid;
  // The count is not fixed after loading: Index, Pressure, Density and DailyDensity each add one
  // when utc lies after the last record, even on a const object and even if the quality limit
  // refuses the value.
  weather.def_property_readonly("NLateLookups", [](const WeatherData& w) {
    LibraryAccess access;
    return w._NLateLookups;
  });
  // Adding these to the base class is enough, since WeatherCorrector is registered with
  // WeatherData as its base and inherits FirstUTC, LastUTC and Gaps.
  AddWeatherCoverage<WeatherData>(weather);

  // --- weather correction ----------------------------------------------------
  py::class_<WeatherCorrector, Holder<WeatherCorrector>, WeatherData>(
      m, "WeatherCorrector", "Weather correction of the shower size (5 bins).")
      .def(py::init(
          [] { return Call([] { return MakeHeld<WeatherCorrector>(); }); }))
      .def(
          "CorrectSRef",
          [](const WeatherCorrector& w, py::object theta, py::object s,
             py::object utc, ArrayValue arrayArg, int q) {
            const int array = arrayArg.value;
            return MapArrays({theta, s, utc}, [&](const double* x) {
              // The bin is the whole part of (1 / cos(theta) - 1) * 5, so 45 degrees gives 2.07
              // and thus bin 2. The size is multiplied by 1 minus the three coefficient terms. If
              // the pressure or either density is unusable, the result is kInvalid; q limits only
              // the pressure, as the densities use a fixed limit of 100.
              return w.CorrectSRef(x[0], x[1], U32(x[2]), ToArray(array), q);
            });
          },
          py::arg("theta"), py::arg("s"), py::arg("utc"), py::arg("array"),
          py::arg("max_quality"))
      .def(
          "CorrectSRef",
          [](const WeatherCorrector& w, py::object events, int q) {
            RequireWriteableEvents(events, "WeatherCorrector.CorrectSRef",
                                   "fills S1000W of the events");
            std::vector<MorvexEvent> ev = EventsFromArray(events);
            Call([&] {
              // Only the event and the quality limit are passed, so the angle, time, array and
              // size all come from the event itself, while q is the same for the whole set.
              for (MorvexEvent& e : ev) w.CorrectSRef(e, q);
            });
            // The write-back stands after the whole loop, so an exception at any event leaves the
            // caller's array unchanged, including the events already corrected in ev.
            WriteBackEvents(events, ev);
            std::vector<double> s;
            s.reserve(ev.size());
            for (const MorvexEvent& e : ev) s.push_back(e._S1000W);
            return ToNumpy(s);
          },
          py::arg("events"), py::arg("max_quality"),
          "Fills S1000W of the events (in place) and returns it; a read-only "
          "array raises ValueError.")
      .def(
          "CoversZenith",
          [](const WeatherCorrector& w, py::object theta) {
            return AsBool(MapArrays({theta}, [&](const double* x) {
              // The bool is carried through the map as 1. or 0.; AsBool then gives a bool for a
              // number and a bool array for an array.
              return w.CoversZenith(x[0]) ? 1. : 0.;
            }));
          },
          py::arg("theta"))
      .def(
          "ObservedEnergy",
          [](const WeatherCorrector& w, ArrayValue arrayArg, py::object energy,
             py::object utc) {
            const int array = arrayArg.value;
            return MapArrays({energy, utc}, [&](const double* x) {
              // This divides the energy by the weather factor of the first bin, the opposite
              // direction to CorrectSRef: energy 3 with a factor of 0.96 gives 3.125. Unusable
              // weather gives -1 here.
              return w.ObservedEnergy(ToArray(array), x[0], U32(x[1]));
            });
          },
          py::arg("array"), py::arg("energy"), py::arg("utc"));

  // --- hexagon data
  // ------------------------------------------------------------
  auto hex =
      py::class_<HexagonData, Holder<HexagonData>>(
          m, "HexagonData",
          "Active area and bad periods of both arrays, "
          "and the exposure.")
          .def(py::init(
              [] { return Call([] { return MakeHeld<HexagonData>(); }); }))
          .def(
              "IsInBadPeriod",
              [](const HexagonData& h, ArrayValue aArg, py::object utc) {
                const int a = aArg.value;
                return AsBool(MapArrays({utc}, [&](const double* x) {
                  // Both ends of a bad period belong to it: for a period from 100 to 200, seconds
                  // 100 and 200 are bad and 201 is not, unless another period covers it.
                  return h.IsInBadPeriod(ToArray(a), U32(x[0])) ? 1. : 0.;
                }));
              },
              py::arg("array"), py::arg("utc"))
          .def(
              "IsInGoodPeriod",
              [](const HexagonData& h, ArrayValue aArg, py::object utc) {
                const int a = aArg.value;
                return AsBool(MapArrays({utc}, [&](const double* x) {
                  // This is the exact negation of IsInBadPeriod. A second without any hexagon
                  // sample still counts as good, because only the list of bad periods is
                  // consulted.
                  return h.IsInGoodPeriod(ToArray(a), U32(x[0])) ? 1. : 0.;
                }));
              },
              py::arg("array"), py::arg("utc"))
          .def(
              "Index",
              [](const HexagonData& h, ArrayValue aArg, py::object utc) {
                const int a = aArg.value;
                return MapArrays({utc}, [&](const double* x) {
                  // The result is -1 for an array without samples, 0 before the first sample and
                  // the last index after the last one, so an index alone does not show that utc is
                  // covered.
                  return static_cast<double>(h.Index(ToArray(a), U32(x[0])));
                });
              },
              py::arg("array"), py::arg("utc"))
          .def(
              "NHexagons",
              [](const HexagonData& h, ArrayValue aArg, py::object utc) {
                const int a = aArg.value;
                return MapArrays({utc}, [&](const double* x) {
                  // The area is interpolated between neighbouring samples, except in the first
                  // interval and after the last sample. Samples in a bad period hold 0, so halfway
                  // between an area of 19.5 and such a sample the result is 9.75. An array without
                  // samples gives 0.
                  return h.NHexagons(ToArray(a), U32(x[0]));
                });
              },
              py::arg("array"), py::arg("utc"), "Active area, km^2.")
          .def(
              "Exposure",
              [](const HexagonData& h, ArrayValue aArg, py::object start,
                 py::object end) {
                const int a = aArg.value;
                return MapArrays({start, end}, [&](const double* x) {
                  // The area is summed in steps of 60 s from the start, with the end included: 0
                  // to 120 takes the three times 0, 60 and 120, and equal ends still count one
                  // step. A start after the end gives 0. The sum is then scaled by pi times the
                  // squared sine of the array's largest zenith angle and converted from seconds to
                  // years.
                  return h.Exposure(ToArray(a), U32(x[0]), U32(x[1]));
                });
              },
              py::arg("array"), py::arg("utc_start"), py::arg("utc_end"),
              "Exposure over [utc_start, utc_end], km^2 sr yr.")
          .def_property_readonly("UTCTime",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   // UTCTime, GPSTime and HexArea are parallel within each array:
                                   // element i of all three describes the same sample.
                                   return PerArray(h._UTCTime);
                                 })
          .def_property_readonly("GPSTime",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   return PerArray(h._GPSTime);
                                 })
          .def_property_readonly("HexArea",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   // These are areas in km^2, not hexagon counts, and they are
                                   // already set to 0 for samples inside a bad period.
                                   return PerArray(h._HexArea);
                                 })
          .def_property_readonly("BadStart",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   // Element i of BadStart and element i of BadEnd bound the same
                                   // period, so the two must be kept in step when filtered or
                                   // sorted.
                                   return PerArray(h._BadStart);
                                 })
          .def_property_readonly("BadEnd",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   return PerArray(h._BadEnd);
                                 })
          .def_property_readonly("BadStartAux",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   // The auxiliary columns are read from the same records as the
                                   // bounds, but the bad-period test uses only BadStart and
                                   // BadEnd.
                                   return PerArray(h._BadStartAux);
                                 })
          .def_property_readonly("BadEndAux",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   return PerArray(h._BadEndAux);
                                 })
          .def_property_readonly("NTimes",
                                 [](const HexagonData& h) {
                                   LibraryAccess access;
                                   // Item 0 is the length of the infill series and item 1 that of
                                   // the regular one, matching the order of the tuples above.
                                   return py::make_tuple(h._NTimes[0],
                                                         h._NTimes[1]);
                                 })
          .def_property_readonly("NBadPeriods", [](const HexagonData& h) {
            LibraryAccess access;
            return py::make_tuple(h._NBadPeriods[0], h._NBadPeriods[1]);
          });
  AddHexagonCoverage<HexagonData>(hex);
}

}  // namespace morvexpy
