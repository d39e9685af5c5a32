// Bindings of the attenuation curve (model, energy assignment, builder), the
// trigger efficiency and the energy spectrum.
#include <memory>

#include "Bindings.h"
#include "Efficiency.h"
#include "EnergyTools.h"
#include "HexagonTools.h"
#include "Pseudo.h"

namespace morvexpy {

namespace {

// T is named by the caller and C is deduced from the argument, as in
// AddCICMakerExtras<CICMaker>(cic). The helper therefore needs no knowledge of the holder and base
// class that make up the full py::class_ type. It adds to a class that is already registered, so
// it must run after the chain that creates cls.
template <typename T, typename C>
void AddCICMakerExtras(C& cls) {
  cls.def_property_readonly(
      "FitOutcome",
      [](const T& t) {
        // Declared before the member is read, so that its lifetime covers the read. The lambda has
        // no explicit return type and so returns a value: _Fit is copied into the result before
        // access is destroyed. The getters below follow the same order.
        LibraryAccess access;
        return t._Fit;
      },
      "Outcome of the last fit of the curve.");
  // Nothing is returned, so Python receives None and reads the result from FitOutcome afterwards.
  // An outcome object fetched earlier was copied out and does not follow the new fit.
  cls.def(
      "Fit", [](T& t) { Call([&] { t.Fit(); }); },
      "Fits the curve to the points of the last Run again.");
}

// Adds the fit outcomes and the class-wide cut to the class passed in. It is called as
// AddEfficiencyExtras<Efficiency>(eff) once the main chain has ended, with C deduced as in the
// helper above.
template <typename T, typename C>
void AddEfficiencyExtras(C& cls) {
  cls.def_property_readonly(
      "FitMeanOutcome",
      [](const T& t) {
        LibraryAccess access;
        return t._FitMean;
      },
      "Outcome of the mean-efficiency fit.");
  // A tuple: a snapshot, as the property arrays are.
  cls.def_property_readonly("FitThetaOutcome", [](const T& t) {
    // One access object spans the whole loop, because the elements of _FitTheta are read one after
    // another. Taking it inside the loop would allow the container to be read between two
    // accesses.
    LibraryAccess access;
    py::list out;
    // f is an lvalue, for which py::cast copies by default. The Python objects therefore do not
    // point into _FitTheta and stay usable when the container changes or the Efficiency object is
    // gone.
    for (const auto& f : t._FitTheta) out.append(py::cast(f));
    return py::tuple(out);
  });
  // A static property belongs to the Python class. Assigning Efficiency.ZenithCut goes through the
  // setter instead of replacing the class attribute, and the new value holds for the class as a
  // whole, not for one object.
  cls.def_property_static("ZenithCut", GetSetting(&T::ZenithCut),
                          SetSetting(&T::ZenithCut));
}

// Adds the two fit outcomes and the class-wide settings of the spectrum. The settings are static
// properties, so a script that changes one for a single study has to put it back before it works
// with other spectra.
template <typename T, typename C>
void AddSpectrumExtras(C& cls) {
  cls.def_property_readonly(
      "RawFitOutcome",
      [](const T& t) {
        LibraryAccess access;
        return t._RawFit;
      },
      "Outcome of the last raw fit.");
  // Kept apart from RawFitOutcome because the raw fit and the unfolding fit each have their own
  // member. A script that runs both steps has to look at both outcomes.
  cls.def_property_readonly(
      "UnfoldFitOutcome",
      [](const T& t) {
        LibraryAccess access;
        return t._UnfoldFit;
      },
      "Outcome of the last unfolding fit.");
  cls.def_property_static("ZenithCut", GetSetting(&T::ZenithCut),
                          SetSetting(&T::ZenithCut));
  cls.def_property_static("PoissonSampleSize",
                          GetSetting(&T::PoissonSampleSize),
                          SetSetting(&T::PoissonSampleSize));
  cls.def_property_static("RunMinos", GetSetting(&T::RunMinos),
                          SetSetting(&T::RunMinos));
  cls.def_property_static("MultiStart", GetSetting(&T::MultiStart),
                          SetSetting(&T::MultiStart));
  // The hexagon data shared by every spectrum (None: each spectrum uses
  // the library's own), kept alive while set.
  cls.def_property_static(
      "SharedHexagons",
      [](py::object) { return GetPointerSetting("EnergySpectrum"); },
      [](py::object, py::object h) {
        // The Python object is turned into a pointer first, so an argument that PointerArg rejects
        // with an exception leaves the current setting as it was.
        HexagonData* p = PointerArg<HexagonData>(
            h, "EnergySpectrum.SharedHexagons", "HexagonData");
        // The object h is handed over together with the pointer, since T::SharedHexagons is a bare
        // pointer and owns nothing. The assignment is passed as a callback that captures p by
        // value. The key "EnergySpectrum" must be the same string the getter uses, or reading the
        // property would look up a different entry.
        SetPointerSetting("EnergySpectrum", h, [p] { T::SharedHexagons = p; });
      });
}

// Copies the elements first to last, both ends included, so the length is last - first + 1. With
// _NBins = 20, Slice(edges, 0, 20) gives 21 values and Slice(centers, 1, 20) gives 20.
py::array_t<double> Slice(const double* v, int first, int last) {
  // Handles the empty range, for example first = 1 and last = 0 when there are no bins. It also
  // keeps a negative difference away from the cast below: with last = -1 and first = 1, the cast
  // of -2 to size_t plus one would ask for an enormous length.
  if (last < first) return ReadOnly(py::array_t<double>(0));
  return Snapshot(v + first, static_cast<size_t>(last - first) + 1);
}

}  // namespace

// Registers everything on the module m. The order matters, because pybind11 needs a base class
// registered before a class that names it as a base: CICData comes before EnergyTagger and
// CICMaker, and EfficiencyData before Efficiency. PseudoExperiment is registered near the end, and
// the spectrum methods that take or return it are added after that.
void BindEnergy(py::module_& m) {
  // --- attenuation-curve model
  // ---------------------------------------------------
  py::class_<CICData, Holder<CICData>>(m, "CICData",
                                       "Coefficients of the attenuation curve.")
      .def(py::init([](ArrayValue arrayArg) {
             // The plain integer is taken out of the argument wrapper first. Its conversion with
             // ToArray is left to the lambda inside Call, so an error from the conversion takes
             // the same route as one from the constructor.
             const int array = arrayArg.value;
             // py::init uses the result of this factory as the new instance, so it has to suit the
             // holder Holder<CICData> of the class declaration. The derived classes repeat that
             // holder template, because pybind11 refuses to mix a custom holder in the base with
             // the default one in a derived class.
             return Call([&] { return MakeHeld<CICData>(ToArray(array)); });
           }),
           py::arg("array"))
      .def_property_static("UseC", GetSetting(&CICData::UseC),
                           SetSetting(&CICData::UseC))
      .def_property_readonly("Array", Member(&CICData::_Array))
      .def_property_readonly("UseWeather", Member(&CICData::_UseWeather))
      .def_property_readonly("UseGMF", Member(&CICData::_UseGMF))
      .def_property_readonly("UseEnergyDependence",
                             Member(&CICData::_UseEnergyDependence))
      .def_property("A", Member(&CICData::_A), SetMember(&CICData::_A))
      .def_property("B", Member(&CICData::_B), SetMember(&CICData::_B))
      .def_property("C", Member(&CICData::_C), SetMember(&CICData::_C))
      .def_property("S38", Member(&CICData::_S38), SetMember(&CICData::_S38))
      .def_property("ErrA", Member(&CICData::_ErrA), SetMember(&CICData::_ErrA))
      .def_property("ErrB", Member(&CICData::_ErrB), SetMember(&CICData::_ErrB))
      .def_property("ErrC", Member(&CICData::_ErrC),
                    SetMember(&CICData::_ErrC));

  // Only s38 and cos2theta are mapped over arrays. The coefficients a, b and c are plain doubles
  // and stay the same for every element of one call.
  m.def(
      "CICValue",
      [](ArrayValue arrayArg, py::object s38, double a, double b, double c,
         py::object cos2theta) {
        const int array = arrayArg.value;
        // The order of this list fixes the indices in the lambda: x[0] is s38 and x[1] is
        // cos2theta. Adding or reordering an input means changing both places, since the compiler
        // cannot notice a mismatch between two doubles.
        return MapArrays({s38, cos2theta}, [&](const double* x) {
          return CICValue(ToArray(array), x[0], a, b, c, x[1]);
        });
      },
      py::arg("array"), py::arg("s38"), py::arg("a"), py::arg("b"),
      py::arg("c"), py::arg("cos2theta"),
      "s38 * (1 + a x + b x^2 + c x^3), x = cos2theta - cos^2(reference "
      "angle).");

  // Naming CICData as the base gives the Python class its properties too, so A, B, C and S38 can
  // be read and set directly on a tagger.
  py::class_<EnergyTagger, Holder<EnergyTagger>, CICData>(
      m, "EnergyTagger", "Energy assignment of events.")
      .def(py::init([](ArrayValue arrayArg, bool w, bool g, bool d) {
             // The keyword names below are matched to these parameters by position: w is
             // use_weather, g is use_gmf and d is use_cic_energy_dependence. All three are bool,
             // so a swapped pair would still compile.
             const int array = arrayArg.value;
             return Call([&] {
               return MakeHeld<EnergyTagger>(ToArray(array), w, g, d);
             });
           }),
           py::arg("array"), py::arg("use_weather") = false,
           py::arg("use_gmf") = false,
           py::arg("use_cic_energy_dependence") = false)
      .def(
          "SRefToEnergy",
          [](EnergyTagger& t, py::object events) {
            // Comes before the copy and the calculation, so an array that cannot take the results
            // is refused before any work is done on it.
            RequireWriteableEvents(events, "EnergyTagger.SRefToEnergy",
                                   "fills Energy and ErrEnergy of the events");
            // The library works on this vector and not on the Python array. The energies it fills
            // in reach the caller only through WriteBackEvents below.
            std::vector<MorvexEvent> ev = EventsFromArray(events);
            Call([&] { t.SRefToEnergy(ev); });
            // Reached only when SRefToEnergy has finished. If it throws, the function leaves
            // before this line and the caller's array keeps its earlier values.
            WriteBackEvents(events, ev);
            std::vector<double> e;
            e.reserve(ev.size());
            // The energies are taken from the working vector in its order after the call, the same
            // order that was just written back, so entry i of the result belongs to row i of the
            // array.
            for (const MorvexEvent& x : ev) e.push_back(x._Energy);
            return ToNumpy(e);
          },
          py::arg("events"),
          "Fills Energy and ErrEnergy of the events (in place) and returns "
          "the energies; a read-only array raises ValueError.");

  // --- attenuation-curve builder
  // -----------------------------------------------
  auto cic =
      py::class_<CICMaker, Holder<CICMaker>, CICData>(
          m, "CICMaker",
          "Attenuation curve by the constant-"
          "intensity-cut method.")
          .def(py::init([](ArrayValue arrayArg, bool w, bool g) {
                 const int array = arrayArg.value;
                 return Call(
                     [&] { return MakeHeld<CICMaker>(ToArray(array), w, g); });
               }),
               py::arg("array"), py::arg("use_weather") = false,
               py::arg("use_gmf") = false)
          .def(
              "Run",
              [](CICMaker& c, py::object events, double minSize) {
                // Needed because Run changes the order of the events and the new order is copied
                // back below. The check stands first so that a read-only array fails before the
                // fit has altered the curve.
                RequireWriteableEvents(events, "CICMaker.Run",
                                       "sorts the events by zenith angle");
                std::vector<MorvexEvent> ev = EventsFromArray(events);
                // Run sorts ev and fits the curve held in c. Since the sorted events are written
                // back, a separate Python array that matched the events row by row before the call
                // no longer matches them afterwards.
                Call([&] { c.Run(ev, minSize); });
                // Like the library, which sorts the caller's vector.
                WriteBackEvents(events, ev);
              },
              py::arg("events"), py::arg("min_size") = 0.,
              "Builds and fits the curve; the events are sorted in place by "
              "zenith angle (CosTheta2 filled), so a read-only array raises "
              "ValueError (pass events.copy() to keep the order).")
          .def(
              "Dump", [](CICMaker& c, int id) { Call([&] { c.Dump(id); }); },
              py::arg("run_id"))
          .def_property_readonly("ErrS38", Member(&CICMaker::_ErrS38))
          .def_property("NCut", Member(&CICMaker::_NCut),
                        SetMember(&CICMaker::_NCut))
          .def_property_readonly("NBins", Member(&CICMaker::_NBins))
          .def_property_readonly("CosTheta2Max",
                                 Member(&CICMaker::_CosTheta2Max))
          .def_property_readonly("BinWidth", Member(&CICMaker::_BinWidth))
          .def_property_readonly("CosTheta2",
                                 [](py::object) {
                                   // The unused argument is the Python object itself: _CosTheta2
                                   // is reached through the class, without an instance, so it is a
                                   // static member. Two CICMaker objects therefore show the same
                                   // values here, and the same holds for CIC and ErrCIC below.
                                   // Keep the returned arrays if the points of several runs are to
                                   // be compared.
                                   LibraryAccess access;
                                   return Snapshot(CICMaker::_CosTheta2);
                                 })
          .def_property_readonly("CIC",
                                 [](py::object) {
                                   LibraryAccess access;
                                   return Snapshot(CICMaker::_CIC);
                                 })
          .def_property_readonly("ErrCIC", [](py::object) {
            LibraryAccess access;
            return Snapshot(CICMaker::_ErrCIC);
          });
  // cic is kept in a variable so that the helper can go on adding to the same class. T has to be
  // written out, because it cannot be deduced from the argument alone.
  AddCICMakerExtras<CICMaker>(cic);

  // --- trigger efficiency
  // --------------------------------------------------------
  py::class_<EfficiencyData, Holder<EfficiencyData>>(
      m, "EfficiencyData", "Tables of the trigger-efficiency model.")
      .def(py::init([](ArrayValue arrayArg) {
             const int array = arrayArg.value;
             return Call(
                 [&] { return MakeHeld<EfficiencyData>(ToArray(array)); });
           }),
           py::arg("array"))
      .def_property_readonly("ArrayType",
                             [](const EfficiencyData& e) {
                               // The member is returned as a plain int, so Python gets the number
                               // and no enumeration type has to be registered for this property.
                               LibraryAccess access;
                               return static_cast<int>(e._ArrayType);
                             })
      .def_property_readonly("EGrid",
                             [](const EfficiencyData& e) {
                               LibraryAccess access;
                               // The length 100 is written out by hand here and again as the row
                               // count of Coeff and ErrCoeff. A change to the size of these tables
                               // has to be repeated in all three places.
                               return Snapshot(e._EGrid, 100);
                             })
      .def_property_readonly(
          "Coeff",
          [](const EfficiencyData& e) {
            LibraryAccess access;
            // The table is read through a callback on the index pair, i below 100 and j below 5,
            // which makes 500 values. Both indices are applied to the member inside the lambda, so
            // row i and column j in Python are _Coeff[i][j].
            return Snapshot2(
                100, 5, [&](size_t i, size_t j) { return e._Coeff[i][j]; });
          })
      .def_property_readonly(
          "ErrCoeff",
          [](const EfficiencyData& e) {
            LibraryAccess access;
            return Snapshot2(
                100, 5, [&](size_t i, size_t j) { return e._ErrCoeff[i][j]; });
          })
      .def_property_readonly("MeanPar",
                             [](const EfficiencyData& e) {
                               LibraryAccess access;
                               return Snapshot(e._MeanPar, 3);
                             })
      .def_property_readonly("ErrMeanPar", [](const EfficiencyData& e) {
        LibraryAccess access;
        return Snapshot(e._ErrMeanPar, 3);
      });

  auto eff =
      py::class_<Efficiency, Holder<Efficiency>, EfficiencyData>(
          m, "Efficiency",
          "Trigger efficiency extracted "
          "from the zenith-angle "
          "distribution.")
          .def(py::init([](ArrayValue arrayArg) {
                 const int array = arrayArg.value;
                 return Call(
                     [&] { return MakeHeld<Efficiency>(ToArray(array)); });
               }),
               py::arg("array"))
          .def(
              "SetDeltaEFullEff",
              [](Efficiency& e, double lo, double hi) {
                Call([&] { e.SetDeltaEFullEff(lo, hi); });
              },
              py::arg("low"), py::arg("high"))
          .def(
              "MeanValue",
              [](const Efficiency& e, py::object energy, py::object par) {
                // p stays empty only when par is None, and that is what the null test further down
                // relies on. An empty list passed from Python has size 0, fails the size check and
                // raises ValueError, so it is not mistaken for a missing argument.
                std::vector<double> p;
                if (!par.is_none()) {
                  p = ToDoubles(par);
                  // MeanValue receives a bare pointer without a length, so the count has to be
                  // checked here. A shorter list would let the library read past the end of the
                  // vector.
                  if (p.size() != 3)
                    throw py::value_error("three parameters are expected");
                }
                return MapArrays({energy}, [&](const double* x) {
                  // A null pointer stands for a call without explicit parameters. p is captured by
                  // reference and is a local of the enclosing function, so it lives until
                  // MapArrays has returned.
                  return e.MeanValue(x[0], p.empty() ? nullptr : p.data());
                });
              },
              py::arg("energy"), py::arg("par") = py::none())
          .def(
              "Value",
              [](const Efficiency& e, py::object energy, py::object theta) {
                // x[0] is the energy and x[1] is theta, in the order of the list. Both are
                // doubles, so the order must be kept in step with the parameters of
                // Efficiency::Value by hand.
                return MapArrays({energy, theta}, [&](const double* x) {
                  return e.Value(x[0], x[1]);
                });
              },
              py::arg("energy"), py::arg("theta"))
          .def(
              "Run",
              [](Efficiency& e, py::object events, int id) {
                // The events are copied in and not written back, unlike in CICMaker.Run. Whatever
                // the library does to the order or content of this vector stays inside the call,
                // and so a writeable array is not demanded.
                std::vector<MorvexEvent> ev = EventsFromArray(events);
                Call([&] { e.Run(ev, id); });
              },
              py::arg("events"), py::arg("run_id") = -1,
              "The whole extraction; a run id >= 0 writes the per-bin files.")
          .def(
              "FillSinTheta2Hist",
              [](Efficiency& e, py::object events, double lo, double hi) {
                // Works on a fresh copy of the events at each call, so filling for several energy
                // ranges converts the whole array each time.
                std::vector<MorvexEvent> ev = EventsFromArray(events);
                Call([&] { e.FillSinTheta2Hist(ev, lo, hi); });
              },
              py::arg("events"), py::arg("elow"), py::arg("ehigh"))
          .def(
              "Normalise",
              [](Efficiency& e, double lo, double hi) {
                Call([&] { e.Normalise(lo, hi); });
              },
              py::arg("low"), py::arg("high"))
          .def(
              "FitSinTheta2Hist",
              [](Efficiency& e, int k) {
                Call([&] { e.FitSinTheta2Hist(k); });
              },
              py::arg("k"))
          .def("FitEnergyHist",
               [](Efficiency& e) { Call([&] { e.FitEnergyHist(); }); })
          .def(
              "ExtractFromInfillArray",
              [](Efficiency& e, py::object reference, py::object searched) {
                // Two separate copies are made, and their order in the call below decides their
                // roles: the first is the reference sample, the second the one that is searched.
                // Neither is written back to Python.
                std::vector<MorvexEvent> r = EventsFromArray(reference);
                std::vector<MorvexEvent> s = EventsFromArray(searched);
                Call([&] { e.ExtractFromInfillArray(r, s); });
              },
              py::arg("reference"), py::arg("searched"))
          .def(
              "Dump", [](Efficiency& e, int id) { Call([&] { e.Dump(id); }); },
              py::arg("run_id"))
          .def(
              "Dump",
              [](Efficiency& e, int k, int id) {
                // The second overload of Dump, told apart from the first by the number of
                // arguments. Dump(5) uses run id 5, while Dump(2, 5) means k = 2 with run id 5, so
                // adding a second argument changes the meaning of the first.
                Call([&] { e.Dump(k, id); });
              },
              py::arg("k"), py::arg("run_id"))
          .def_property_readonly("HSinTheta2",
                                 [](const Efficiency& e) {
                                   LibraryAccess access;
                                   return Histogram(e._HSinTheta2);
                                 })
          .def_property_readonly("HRawSinTheta2",
                                 [](const Efficiency& e) {
                                   LibraryAccess access;
                                   return Histogram(e._HRawSinTheta2);
                                 })
          .def_property_readonly("HErrSinTheta2",
                                 [](const Efficiency& e) {
                                   LibraryAccess access;
                                   return Histogram(e._HErrSinTheta2);
                                 })
          .def_property_readonly("HMeanEff",
                                 [](const Efficiency& e) {
                                   LibraryAccess access;
                                   return Histogram(e._HMeanEff);
                                 })
          .def_property_readonly("HErrMeanEff",
                                 [](const Efficiency& e) {
                                   LibraryAccess access;
                                   return Histogram(e._HErrMeanEff);
                                 })
          .def_property_readonly("NSinTheta2Bins",
                                 Member(&Efficiency::_NSinTheta2Bins))
          .def_property_readonly("EMax",
                                 [](const Efficiency& e) {
                                   LibraryAccess access;
                                   return Snapshot(e._EMax, 2);
                                 })
          .def_property_readonly("MeanSinTheta2",
                                 Member(&Efficiency::_MeanSinTheta2))
          .def_property_readonly("RefSinTheta2",
                                 Member(&Efficiency::_RefSinTheta2))
          .def_property_readonly("DeltaEFullEff",
                                 Member(&Efficiency::_DeltaEFullEff))
          .def_property_readonly("EFullEffMin",
                                 Member(&Efficiency::_EFullEffMin))
          .def_property_readonly("EFullEffMax",
                                 Member(&Efficiency::_EFullEffMax))
          .def_property_readonly("SinTheta2Max",
                                 Member(&Efficiency::_SinTheta2Max));
  eff.def_property_readonly("ErrRefSinTheta2",
                            Member(&Efficiency::_ErrRefSinTheta2))
      .def_property_readonly("ErrMeanParRef", [](const Efficiency& e) {
        LibraryAccess access;
        // Three values, the same number of parameters that MeanValue accepts through par.
        return Snapshot(e._ErrMeanParRef, 3);
      });
  AddEfficiencyExtras<Efficiency>(eff);

  // --- energy spectrum
  // -------------------------------------------------------------
  auto spectrumClass =
      py::class_<EnergySpectrum, Holder<EnergySpectrum>>(
          m, "EnergySpectrum",
          "Raw and unfolded flux of one array, with "
          "pseudo-experiments.")
          .def(py::init([](ArrayValue arrayArg) {
                 const int array = arrayArg.value;
                 return Call(
                     [&] { return MakeHeld<EnergySpectrum>(ToArray(array)); });
               }),
               py::arg("array"))
          .def("Reset", [](EnergySpectrum& s) { Call([&] { s.Reset(); }); })
          .def(
              "FcnSpectrum",
              [](EnergySpectrum& s, py::object energy, py::object par) {
                std::vector<double> p = ToDoubles(par);
                // FcnSpectrum takes a pointer without a length, so the vector is brought to ten
                // entries, the number that RawParam and Param also expose. Four values are
                // followed by six zeros, and of twelve values only the first ten are kept.
                p.resize(10, 0.);
                return MapArrays({energy}, [&](const double* x) {
                  return s.FcnSpectrum(x[0], p.data());
                });
              },
              py::arg("energy"), py::arg("par"))
          .def(
              "BuildRawSpectrum",
              [](EnergySpectrum& s, py::object events, py::object utcStart,
                 py::object utcEnd, bool quiet) {
                // Both times are converted and the window is checked before the events are copied,
                // so a bad time costs nothing and leaves the spectrum as it was.
                const uint32_t start = UTCArg(utcStart, "utc_start");
                const uint32_t end = UTCArg(utcEnd, "utc_end");
                // An empty window has no exposure: every flux would be
                // infinite or NaN.
                CheckWindow(start, end);
                // The library gets its own copy of the events. Nothing is written back, so the
                // caller's array keeps its order and content.
                std::vector<MorvexEvent> ev = EventsFromArray(events);
                Call([&] { s.BuildRawSpectrum(ev, start, end, quiet); });
              },
              py::arg("events"), py::arg("utc_start"), py::arg("utc_end"),
              py::arg("quiet") = false)
          .def(
              "Unfold",
              [](EnergySpectrum& s, bool quiet) {
                Call([&] { s.Unfold(quiet); });
              },
              py::arg("quiet") = false)
          .def(
              "SDResolution",
              [](EnergySpectrum& s, py::object energy) {
                return MapArrays({energy}, [&](const double* x) {
                  return s.SDResolution(x[0]);
                });
              },
              py::arg("energy"))
          .def("Save", [](EnergySpectrum& s) { Call([&] { s.Save(); }); })
          .def("GenerateSample",
               [](EnergySpectrum& s) {
                 // Declared outside the lambda so that the sample outlives Call. Only the
                 // generation runs inside Call; the conversion to a Python array follows once it
                 // has returned.
                 std::vector<MorvexEvent> ev;
                 Call([&] { ev = s.GenerateSample(); });
                 return ArrayFromEvents(std::move(ev));
               })
          .def(
              "Add",
              [](EnergySpectrum& s, py::object count) {
                // The count comes in as a Python object and is converted by IntArg, with 1 given
                // as its lower limit, instead of by pybind11's own int conversion.
                const int n = IntArg(count, "n", 1);
                Call([&] { s.Add(n); });
              },
              py::arg("n"))
          .def(
              "PseudoExperiments",
              [](EnergySpectrum& s, py::object count, py::object utcStart,
                 py::object utcEnd, py::object seed) {
                // The lower limit of 1 matters because each record is added with weight 1/n, which
                // has no meaning for n = 0. This and the other argument checks are finished before
                // the loop touches the spectrum.
                const int n = IntArg(count, "n", 1);
                const uint32_t start = UTCArg(utcStart, "utc_start");
                const uint32_t end = UTCArg(utcEnd, "utc_end");
                CheckWindow(start, end);
                analysis::PseudoLoop loop;
                // Whether to reseed is kept apart from the seed value, since 0 is a valid seed.
                // seed=0 therefore gives a reproducible run, while seed=None leaves the
                // generator's state alone.
                loop.reseed = !seed.is_none();
                // The seed is read only when one was given. The limits 0 and 0xffffffff, which is
                // 4294967295, are those of a 32-bit unsigned integer, so the cast to unsigned does
                // not change an accepted value.
                if (loop.reseed)
                  loop.seed = static_cast<unsigned>(
                      IntegerArg(seed, "seed", 0, 0xffffffffLL));
                loop.utcStart = start;
                loop.utcEnd = end;
                // Loop and bookkeeping share one Call. The records are first collected for the
                // indices from 0 up to n and only then applied, so an exception out of the loop,
                // for instance from the CheckSignals callback, skips ApplyPseudoExperiments
                // altogether.
                Call([&] {
                  const std::vector<PseudoExperiment> records =
                      analysis::RunPseudoRange(
                          loop, s, 0, n, [](void*) { CheckSignals(); },
                          nullptr);
                  // n is passed again because it sets the weight of each record: with n = 200
                  // every record counts 1/200 = 0.005. It must be the same n as in the loop above
                  // for the weights to add up to one.
                  analysis::ApplyPseudoExperiments(n, s, records);
                });
              },
              py::arg("n"), py::arg("utc_start"), py::arg("utc_end"),
              py::arg("seed") = py::none(),
              "n pseudo-experiments in one call, through the analysis "
              "chain's loop: GenerateSample, Reset, a quiet BuildRawSpectrum "
              "and Unfold, and the record added with weight 1/n, each. After "
              "Save, each starts from the data's fitted parameters. With a "
              "seed, pseudo-experiment i draws from srand(PseudoSeed(seed, "
              "i)), as morvex-analysis --seed does; without, the draws go on "
              "from the generator's state.")
          .def("FinalEstimate",
               [](EnergySpectrum& s) { Call([&] { s.FinalEstimate(); }); })
          .def(
              "Dump",
              [](EnergySpectrum& s, int id) { Call([&] { s.Dump(id); }); },
              py::arg("run_id"))
          .def_property_readonly("Array", Member(&EnergySpectrum::_Array))
          .def_property_readonly("NBins", Member(&EnergySpectrum::_NBins))
          .def_property_readonly("NEvents", Member(&EnergySpectrum::_NEvents))
          .def_property_readonly("BinEdges",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   // There is one edge more than there are bins, so the slice
                                   // starts at 0 and ends at _NBins inclusive.
                                   return Slice(s._BinEdges, 0, s._NBins);
                                 })
          .def_property_readonly("BinCenters",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   // The bins count from 1, so element 0 of the C++ array is left
                                   // out. BinCenters[0] in Python is the center of bin 1, and
                                   // index i stands for bin i + 1. Without any bins the slice runs
                                   // from 1 to 0 and is empty.
                                   return Slice(s._BinCenters, 1, s._NBins);
                                 })
          .def_property_readonly("LogEHist",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._LogEHist);
                                 })
          .def_property_readonly("RawSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._RawSpectrum);
                                 })
          .def_property_readonly("RawErrSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._RawErrSpectrum);
                                 })
          .def_property_readonly("Spectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._Spectrum);
                                 })
          .def_property_readonly("ErrSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._ErrSpectrum);
                                 })
          .def_property_readonly("SavedRawSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   // The saved results have members of their own, so they can be
                                   // read next to the current ones, which each pseudo-experiment
                                   // fills anew.
                                   return Histogram(s._SavedRawSpectrum);
                                 })
          .def_property_readonly("SavedRawErrSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._SavedRawErrSpectrum);
                                 })
          .def_property_readonly("SavedSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._SavedSpectrum);
                                 })
          .def_property_readonly("SavedErrSpectrum",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._SavedErrSpectrum);
                                 })
          .def_property_readonly("FirstMoment",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._FirstMoment);
                                 })
          .def_property_readonly("SecondMoment",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Histogram(s._SecondMoment);
                                 })
          .def_property_readonly("RawParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   // Ten values, the length that FcnSpectrum brings its parameters
                                   // to, so this array can be passed straight back as par without
                                   // padding or loss.
                                   return Snapshot(s._RawParam, 10);
                                 })
          .def_property_readonly("Param",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._Param, 10);
                                 })
          .def_property_readonly("ErrRawParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._ErrRawParam, 10);
                                 })
          .def_property_readonly("ErrParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._ErrParam, 10);
                                 })
          .def_property_readonly("SavedRawParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._SavedRawParam, 10);
                                 })
          .def_property_readonly("SavedParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._SavedParam, 10);
                                 })
          .def_property_readonly("SavedErrRawParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._SavedErrRawParam, 10);
                                 })
          .def_property_readonly("SavedErrParam",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._SavedErrParam, 10);
                                 })
          .def_property_readonly("DeltaLogE",
                                 Member(&EnergySpectrum::_DeltaLogE))
          .def_property_readonly("LogEMin",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._LogEMin, 2);
                                 })
          .def_property_readonly("LogEMax",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._LogEMax, 2);
                                 })
          .def_property_readonly("EMin",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._EMin, 2);
                                 })
          .def_property_readonly("EMax",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   return Snapshot(s._EMax, 2);
                                 })
          .def_property_readonly("Exposure", Member(&EnergySpectrum::_Exposure))
          .def_property_readonly("HasEfficiency",
                                 [](const EnergySpectrum& s) {
                                   LibraryAccess access;
                                   // Only the presence of the efficiency is reported, as a bool.
                                   // The object behind the pointer is not handed to Python, so no
                                   // question of its ownership arises.
                                   return s._Efficiency != nullptr;
                                 })
          .def_property_readonly("EfficiencyMeanPar",
                                 [](const EnergySpectrum& s) -> py::object {
                                   // The access is taken before the null test and held through the
                                   // read, so both see the same pointer. The explicit return type
                                   // py::object in the signature is needed because None and an
                                   // array have different C++ types, and the lambda's return type
                                   // could not be deduced from both.
                                   LibraryAccess access;
                                   if (!s._Efficiency) return py::none();
                                   return Snapshot(s._Efficiency->_MeanPar, 3);
                                 });
  // Completes the class with the fit outcomes and settings. spectrumClass stays in use after this,
  // since more methods are added to it below.
  AddSpectrumExtras<EnergySpectrum>(spectrumClass);

  // Pseudo-experiment records: what one pseudo-experiment adds, so that
  // shares run elsewhere merge into the same result.
  py::class_<PseudoExperiment>(m, "PseudoExperiment",
                               "Per-bin raw and unfolded flux of one "
                               "pseudo-experiment (bins 1..NBins).")
      .def(py::init<>())
      .def_property("Index", Member(&PseudoExperiment::_Index),
                    SetMember(&PseudoExperiment::_Index))
      .def_property(
          "RawFlux",
          [](const PseudoExperiment& p) {
            LibraryAccess access;
            // Python gets a snapshot, so changing one element of the returned array does not alter
            // the record. To edit a record, copy the array, change the copy and assign it to
            // RawFlux as a whole.
            return Snapshot(p._RawFlux);
          },
          [](PseudoExperiment& p, py::handle v) {
            LibraryAccess access;
            // The conversion is complete before the assignment, so a value that cannot be
            // converted leaves the old fluxes in place. The vector takes the length of the
            // assigned sequence, which should hold one value for each of the bins 1..NBins.
            p._RawFlux = ToDoubles(v);
          })
      .def_property(
          "Flux",
          [](const PseudoExperiment& p) {
            LibraryAccess access;
            return Snapshot(p._Flux);
          },
          [](PseudoExperiment& p, py::handle v) {
            LibraryAccess access;
            // Replaces the whole vector, as for RawFlux. The two are set independently, so a
            // record built by hand needs both.
            p._Flux = ToDoubles(v);
          })
      .def_property("RawFitOk", Member(&PseudoExperiment::_RawFitOk),
                    SetMember(&PseudoExperiment::_RawFitOk))
      .def_property("UnfoldOk", Member(&PseudoExperiment::_UnfoldOk),
                    SetMember(&PseudoExperiment::_UnfoldOk));
  m.def(
      "WritePseudoExperiments",
      [](const std::string& path, const std::vector<PseudoExperiment>& r) {
        // The result of the write is passed on to Python unchanged. The lambda given to Call
        // returns it, and this outer lambda returns it once more.
        return Call([&] { return WritePseudoExperiments(path, r); });
      },
      py::arg("path"), py::arg("records"));
  m.def(
      "ReadPseudoExperiments",
      [](const std::string& path) -> py::object {
        // Filled through the reference inside Call and converted afterwards. The return type is
        // written as py::object because the two exits give None and the converted records.
        std::vector<PseudoExperiment> r;
        const bool ok = Call([&] { return ReadPseudoExperiments(path, r); });
        // None is kept for a failed read. A read that succeeds with no records gives an empty
        // list, which is also false in Python, so callers should compare with None instead of
        // testing for truth.
        if (!ok) return py::none();
        return py::cast(r);
      },
      py::arg("path"), "The records of a file, or None when it is unreadable.");
  // Continues the spectrum class after PseudoExperiment has been registered. pybind11 writes the
  // signature text when a method is defined, so defining these two methods earlier would put the
  // raw C++ type name in their help text instead of the Python name.
  spectrumClass
      .def(
          "CurrentPseudoExperiment",
          [](const EnergySpectrum& s, int index) {
            // The index is supplied by the caller, so a share that covers only part of a series
            // can number its records by their place in the whole series.
            return Call([&] { return s.CurrentPseudoExperiment(index); });
          },
          py::arg("index"))
      .def(
          "AddPseudoExperiment",
          [](EnergySpectrum& s, const PseudoExperiment& pe, py::object count) {
            // n is the total number of pseudo-experiments in the merged result, not the number in
            // one share, because it sets the weight. For 1000 experiments run as four shares of
            // 250, every record is added with n = 1000.
            const int n = IntArg(count, "n", 1);
            Call([&] { s.AddPseudoExperiment(pe, n); });
          },
          py::arg("record"), py::arg("n"))
      .def("SampleSize",
           [](EnergySpectrum& s) {
             return Call([&] { return s.SampleSize(); });
           })
      .def_property_readonly("NPseudo", Member(&EnergySpectrum::_NPseudo))
      .def_property_readonly("NPseudoUnfolded",
                             Member(&EnergySpectrum::_NPseudoUnfolded))
      .def_property_readonly("SavedRawFitOutcome",
                             Member(&EnergySpectrum::_SavedRawFit))
      .def_property_readonly("SavedUnfoldFitOutcome",
                             Member(&EnergySpectrum::_SavedUnfoldFit))
      .def_property_readonly("FirstMomentUnfolded",
                             [](const EnergySpectrum& s) {
                               // Read from members separate from FirstMoment and SecondMoment.
                               // These properties do not mention PseudoExperiment, so unlike the
                               // two record methods above they do not depend on its registration.
                               LibraryAccess access;
                               return Histogram(s._FirstMomentUnfolded);
                             })
      .def_property_readonly("SecondMomentUnfolded",
                             [](const EnergySpectrum& s) {
                               LibraryAccess access;
                               return Histogram(s._SecondMomentUnfolded);
                             });
}

}  // namespace morvexpy
