// The combined-spectrum step: both arrays' unfolded fluxes and their joint
// fit.
#include "Combined.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "Console.h"
#include "EnergyTools.h"
#include "HexagonTools.h"
#include "Pseudo.h"
#include "RunFolder.h"
#include "Summary.h"

namespace analysis {

namespace {

const char* const kStep = "combined";

const char* ArrayName(ENUMARRAY a) {
  return a == kInfill ? "infill" : "regular";
}

// The settings of the library and the shared hexagon archives of the run,
// put back when the other array's spectrum is done (or a fatal condition
// ends it).
class SettingsScope {
 public:
  explicit SettingsScope(const Options& run)
      : fRun(run), fHexagons(EnergySpectrum::SharedHexagons) {}
  ~SettingsScope() {
    ApplySettings(fRun);
    EnergySpectrum::SharedHexagons = fHexagons;
  }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

 private:
  const Options& fRun;
  HexagonData* fHexagons;
};

// The options with which array `a` is analysed inside the step: the run's
// own for the analysed array; for the other one its default event list and
// its whole zenith range.
Options ArrayOptions(const Options& o, ENUMARRAY a) {
  Options oa = o;
  if (a == o.array) return oa;
  oa.array = a;
  oa.arrayName = ArrayName(a);
  oa.listName = std::string("events_") + oa.arrayName;
  oa.thetaCut = 0.;
  return oa;
}

// One array's unfolded spectrum as the spectrum step makes it: built,
// unfolded, saved, its pseudo-experiments, the final estimate (the errors
// are the spreads of the unfolded flux over the pseudo-experiments). False,
// with `why`, when the array has no event in its spectrum's range.
struct ArraySpectrum {
  SpectrumPoints points;
  double unfolded[10] = {0};
  FitOutcome rawFit, unfoldFit;
  int failedPseudo = 0;
  long long events = 0;
};

bool BuildArraySpectrum(Context& c, ENUMARRAY a,
                        std::vector<MorvexEvent>& runEvents, int jobs,
                        ArraySpectrum& out, std::string& why) {
  const Options oa = ArrayOptions(c.o, a);
  const bool own = a == c.o.array;
  SettingsScope restore(c.o);
  ApplySettings(oa);
  // Scratch summary: the sub-steps' rows and notes stay out of the run's.
  Summary scratch;
  scratch.run = c.sum.run;
  Context ca{oa, c.truth, scratch, c.hexagons};
  std::unique_ptr<HexagonData> hexagons;
  if (!own || EnergySpectrum::SharedHexagons == nullptr) {
    hexagons = std::make_unique<HexagonData>(a);
    EnergySpectrum::SharedHexagons = hexagons.get();
    ca.hexagons = hexagons.get();
  }
  std::vector<MorvexEvent> otherEvents;
  if (!own) {
    IoMorvex reader(oa.listName, oa.thetaCut);
    otherEvents.swap(reader._Events);
    FlushRepeatedMessages();
    ShardEnergies(ca, otherEvents);
  }
  std::vector<MorvexEvent>& events = own ? runEvents : otherEvents;
  out.events = static_cast<long long>(events.size());
  EnergySpectrum spectrum(a);
  if (!BuildDataSpectrum(ca, spectrum, events)) {
    why =
        std::string(ArrayName(a)) + " array: " + scratch.Step("spectrum").note;
    return false;
  }
  std::vector<PseudoExperiment> records;
  std::string error;
  Options workers = oa;
  workers.jobs = jobs;
  if (!RunPseudoExperiments(workers, spectrum, records, error))
    throw LibraryFatal(error);
  out.failedPseudo = ApplyPseudoExperiments(oa.pseudo, spectrum, records);
  spectrum.FinalEstimate();
  out.points = UnfoldedPoints(spectrum);
  for (int j = 0; j < 10; ++j) out.unfolded[j] = spectrum._SavedParam[j];
  out.rawFit = spectrum._SavedRawFit;
  out.unfoldFit = spectrum._SavedUnfoldFit;
  return true;
}

const char* const kNames[CombinedSpectrum::kNPar] = {
    "J0 at the break",
    "gamma2 (above the break)",
    "delta gamma (suppression)",
    "E_s",
    "E_a (break)",
    "gamma1 (below the break)",
    "infill relative normalisation"};
const char* const kUnits[CombinedSpectrum::kNPar] = {
    "1/(EeV.km^2.sr.yr)", "1", "1", "EeV", "EeV", "1", "1"};

// The truth key of parameter k ("combined.spectrum.p<k>",
// "combined.infill_norm").
std::string TruthKey(int k) {
  return k < 6 ? "combined.spectrum.p" + std::to_string(k)
               : std::string("combined.infill_norm");
}

void AddParameterRows(Context& c, const CombinedSpectrum& fit, Status st) {
  for (int k = 0; k < CombinedSpectrum::kNPar; ++k) {
    Row r = ValueRow(kStep, std::string("combined spectrum ") + kNames[k],
                     fit._Param[k], fit._ErrParam[k], kUnits[k]);
    r.status = st;
    if (st == Status::kNoData) {
      r.hasValue = false;
      r.hasError = false;
    }
    if (!std::isfinite(fit._ErrParam[k])) r.hasError = false;
    double injected = 0.;
    if (c.truth.GetGlobal(TruthKey(k), injected))
      SetInjected(r, injected, st != Status::kNoData);
    if (st != Status::kNoData && fit._Fit._NFree == CombinedSpectrum::kNPar)
      SetMinos(r, fit._Fit, k);
    c.sum.rows.push_back(r);
  }
}

void EndCombined(Context& c, Status st, const std::string& note) {
  StepRecord& s = c.sum.Step(kStep);
  s.run = true;
  s.status = Worse(s.status, st);
  if (st != Status::kOk && s.note.empty()) s.note = note;
}

}  // namespace

std::string CombinedInputsMissing(const Options& o) {
  const std::string dir = WithSlash(o.dataDir);
  std::string missing;
  auto need = [&](const std::string& rel, bool directory) {
    if (directory ? IsDirectory(dir + rel) : IsRegularFile(dir + rel)) return;
    missing += (missing.empty() ? "" : ", ") + rel + (directory ? "/" : "");
  };
  for (ENUMARRAY a : {kInfill, kRegular}) {
    const Options oa = ArrayOptions(o, a);
    need("eventlists/" + oa.listName + ".bz2", false);
    need(a == kInfill ? "hexagons_infill" : "hexagons", true);
  }
  return missing;
}

void RunCombined(Context& c, std::vector<MorvexEvent>& events, int jobs) {
  ArraySpectrum arrays[2];
  std::string why;
  bool ok = true;
  for (ENUMARRAY a : {kInfill, kRegular}) {
    std::string w;
    if (!BuildArraySpectrum(c, a, events, jobs, arrays[a], w)) {
      ok = false;
      why += (why.empty() ? "" : "; ") + w;
    }
  }
  CombinedSpectrum fit;
  if (!ok) {
    AddParameterRows(c, fit, Status::kNoData);
    EndCombined(c, Status::kNoData, why);
    return;
  }
  // The joint fit starts from the regular array's unfolded model.
  fit.Fit(arrays[kInfill].points, arrays[kRegular].points,
          arrays[kRegular].unfolded);
  if (fit._Fit._Status != kFitNoData) fit.Dump(c.o.runId);
  c.sum.fits.push_back(FitRecord{kStep, "combined spectrum", fit._Fit});
  const Status fitSt = StatusOf(fit._Fit);
  // An array whose raw fit or unfolding did not succeed gives unfolded
  // fluxes that are not results: the joint fit's rows take its status.
  Status st = fitSt;
  std::string note;
  if (fitSt != Status::kOk) {
    note = std::string("joint fit ") + StatusName(fitSt);
    if (fitSt == Status::kSuspect) note += ": " + SuspectNote(fit._Fit);
  }
  for (ENUMARRAY a : {kInfill, kRegular}) {
    const Status arraySt =
        Worse(StatusOf(arrays[a].rawFit), StatusOf(arrays[a].unfoldFit));
    if (arraySt == Status::kFailed || arraySt == Status::kNoData) {
      st = Worse(st, arraySt);
      if (note.empty())
        note =
            std::string(ArrayName(a)) + " spectrum fits " + StatusName(arraySt);
    }
  }
  AddParameterRows(c, fit, st);
  for (ENUMARRAY a : {kInfill, kRegular}) {
    const std::string name = std::string("combined ") + ArrayName(a);
    c.sum.rows.push_back(
        CountRow(kStep, name + " selected events", arrays[a].events));
    long long used = 0;
    const SpectrumPoints& p = a == kInfill ? fit._Infill : fit._Regular;
    for (size_t k = 0; k < p._Flux.size(); ++k) used += fit.InFit(p, k) ? 1 : 0;
    Row r = CountRow(kStep, name + " points in the fit", used);
    r.unit = "bins";
    c.sum.rows.push_back(r);
    if (arrays[a].failedPseudo > 0) {
      char buf[160];
      snprintf(buf, sizeof buf,
               "combined spectrum: %d of %d %s-array pseudo-experiments had "
               "a failed fit",
               arrays[a].failedPseudo, c.o.pseudo, ArrayName(a));
      c.sum.health.warnings.push_back(buf);
    }
  }
  EndCombined(c, st, note);
}

}  // namespace analysis
