// The steps of the analysis chain and their summary rows.
#include "Steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "Efficiency.h"
#include "WeatherTools.h"

namespace analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// While it lives, the warnings of the efficiency extraction are left out
// and every other message goes on to the chain's message handler: the rate
// study extracts its own efficiency model from the run's events, so after
// the efficiency step its warnings (bins without events, ...) repeat that
// step's word for word. Without a handler (the console lines) it does
// nothing.
class RepeatedExtractionWarnings {
 public:
  RepeatedExtractionWarnings() : fPrevious(SetMessageHandler(nullptr)) {
    sNext = fPrevious;
    SetMessageHandler(fPrevious ? Forward : nullptr);
  }
  ~RepeatedExtractionWarnings() {
    SetMessageHandler(fPrevious);
    sNext = nullptr;
  }
  RepeatedExtractionWarnings(const RepeatedExtractionWarnings&) = delete;
  RepeatedExtractionWarnings& operator=(const RepeatedExtractionWarnings&) =
      delete;

 private:
  static void Forward(ENUMMESS level, const char* source, const char* text) {
    if (level == kWarning && std::string(source) == "Efficiency::Run") return;
    sNext(level, source, text);
  }
  static MessageHandler sNext;
  MessageHandler fPrevious;
};
MessageHandler RepeatedExtractionWarnings::sNext = nullptr;

// Records a fit outcome (when the tool records one) and returns its row
// status; a tool without an outcome counts as ok.
Status RecordFit(Context& c, const char* step, const std::string& name,
                 bool recorded, const FitOutcome& fit) {
  if (!recorded) return Status::kOk;
  c.sum.fits.push_back(FitRecord{step, name, fit});
  return StatusOf(fit);
}

// "<what> <STATUS>", with the reasons of a suspect fit.
std::string FitNote(const std::string& what, Status st, const FitOutcome& f) {
  std::string note = what + " " + StatusName(st);
  if (st == Status::kSuspect) note += ": " + SuspectNote(f);
  return note;
}

// Marks a step as run with its status; `note` says why it is not ok.
void EndStep(Context& c, const char* step, Status status,
             const std::string& note) {
  StepRecord& s = c.sum.Step(step);
  s.run = true;
  s.status = Worse(s.status, status);
  if (status != Status::kOk && s.note.empty()) s.note = note;
}

// A row whose value comes from the step; `key` names its injected value in
// truth.txt ("" for none).
Row& AddRow(Context& c, const char* step, const std::string& name, double value,
            double error, const std::string& unit, Status status,
            const std::string& key = "", bool pull = true,
            const std::string& note = "") {
  Row r = ValueRow(step, name, value, error, unit);
  r.status = status;
  if (status == Status::kNoData) {
    r.hasValue = false;
    r.hasError = false;
  }
  if (!std::isfinite(error)) r.hasError = false;
  double injected = 0.;
  if (!key.empty() && c.truth.Get(key, injected))
    SetInjected(r, injected, pull, note);
  c.sum.rows.push_back(r);
  return c.sum.rows.back();
}

}  // namespace

void RecordReaderCurve(Context& c) {
  EnergyCurve& e = c.sum.run.energyCurve;
  const CICData builtIn(c.o.array);  // built while UseC is false
  e = EnergyCurve{};
  e.source = "built-in";
  e.energyDependent = c.o.energyDep;
  e.a = builtIn._A;
  e.b = builtIn._B;
  e.c = builtIn._C;
  if (c.o.energyCurve == "fitted")
    e.note = c.o.energyDep ? "--energy-dependence keeps the built-in model"
             : c.o.Wanted("cic") ? "the cic step has not run"
                                 : "the cic step is not run";
}

namespace {

// Gives every event its energy from the curve S = S38 (1 + a x + b x^2 +
// c x^3), with the size the reader chose, as the reader's tagger does.
void TagEnergies(const Options& o, double a, double b, double cubic,
                 std::vector<MorvexEvent>& events) {
  EnergyTagger tagger(o.array, o.weatherCorr, o.gmfCorr, false);
  tagger._A = a;
  tagger._B = b;
  tagger._C = cubic;
  tagger.SRefToEnergy(events);
}

// The events the builder would use, or the reason it has too few.
std::string CurveNoData(const Options& o, const CICMaker& cic,
                        const std::vector<MorvexEvent>& events) {
  // The builder needs 1.3 * _NCut events above the minimum size; with fewer
  // it has nothing to bin and does not run.
  const long long usable = cic.UsableEvents(events, o.cicMinSize);
  if (static_cast<double>(usable) >= 1.3 * cic._NCut) return "";
  char buf[128];
  snprintf(buf, sizeof buf, "%lld events above %g VEM, %.0f needed", usable,
           o.cicMinSize, 1.3 * cic._NCut);
  return buf;
}

// After the attenuation-curve fit: the fitted curve sets the energies when
// it was asked for and its fit is ok; otherwise the record says why not.
void UseFittedCurve(Context& c, const CICMaker& cic, Status st,
                    std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  if (o.energyCurve != "fitted" || o.energyDep) return;
  EnergyCurve& e = c.sum.run.energyCurve;
  if (st != Status::kOk) {
    e.note = std::string("the attenuation-curve fit is ") + StatusName(st);
    if (st == Status::kSuspect) e.note += ": " + SuspectNote(cic._Fit);
    return;
  }
  // Without UseC the fit holds c at 0 while the maker's _C keeps its
  // constructed value: the fitted curve has c = 0.
  const double fittedC = o.useC ? cic._C : 0.;
  TagEnergies(o, cic._A, cic._B, fittedC, events);
  e.source = "fitted";
  e.a = cic._A;
  e.b = cic._B;
  e.c = fittedC;
  e.hasErrors = true;
  e.errA = cic._ErrA;
  e.errB = cic._ErrB;
  e.errC = o.useC ? cic._ErrC : 0.;
  e.cFitted = o.useC;
  e.note.clear();
  // The builder's most inclined bins hold too few events for a cut: the
  // curve is measured down to the lower edge of its last bin with a cut
  // value, and extrapolated beyond it.
  double lowest = 1.;
  const double w = cic._BinWidth;
  for (size_t i = 1; i < CICMaker::_CIC.size(); ++i)
    if (CICMaker::_CIC[i] != 0.)
      lowest = std::min(lowest, CICMaker::_CosTheta2[i] - 0.5 * w);
  e.measuredThetaMax =
      std::acos(std::sqrt(std::max(0., lowest))) * 180. / morvex::kPi;
  e.eventsBeyond = 0;
  for (const MorvexEvent& ev : events) {
    const double ct = std::cos(ev._Theta * morvex::kPi / 180.);
    if (ct * ct < lowest) ++e.eventsBeyond;
  }
  e.events = static_cast<long long>(events.size());
}

}  // namespace

void TagEventEnergies(const Options& o, double a, double b, double c,
                      std::vector<MorvexEvent>& events) {
  TagEnergies(o, a, b, c, events);
}

void RunAttenuationCurve(Context& c, std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  // Read at the construction of the maker (c's start value) and by its fit.
  CICData::UseC = o.useC;
  CICMaker cic(o.array, o.weatherCorr, o.gmfCorr);
  std::string note = CurveNoData(o, cic, events);
  Status st = Status::kOk;
  if (!note.empty()) {
    st = Status::kNoData;
  } else {
    cic.Run(events, o.cicMinSize);
    cic.Dump(o.runId);
    st = RecordFit(c, "cic", "attenuation curve", true, cic._Fit);
    if (st != Status::kOk)
      note = FitNote("attenuation-curve fit", st, cic._Fit);
  }
  if (st == Status::kNoData && o.energyCurve == "fitted" && !o.energyDep)
    c.sum.run.energyCurve.note = "the cic step had no data: " + note;
  UseFittedCurve(c, cic, st, events);
  AddRow(c, "cic", "attenuation curve S38", cic._S38, cic._ErrS38, "VEM", st);
  // Without --use-c the fit holds the cubic term at 0: its a and b then
  // absorb an injected cubic term and are not the injected ones.
  double injectedC = 0.;
  const bool comparable =
      o.useC || !c.truth.Get("cic.c", injectedC) || injectedC == 0.;
  const std::string why =
      comparable ? ""
                 : "the fit holds c at 0 (no --use-c) while the injected curve "
                   "has a cubic term";
  AddRow(c, "cic", "attenuation curve a", cic._A, cic._ErrA, "1", st, "cic.a",
         comparable, why);
  AddRow(c, "cic", "attenuation curve b", cic._B, cic._ErrB, "1", st, "cic.b",
         comparable, why);
  if (o.useC)
    AddRow(c, "cic", "attenuation curve c", cic._C, cic._ErrC, "1", st,
           "cic.c");
  EndStep(c, "cic", st, note);
}

void ShardEnergies(Context& c, std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  if (!o.Wanted("cic")) return;
  CICData::UseC = o.useC;
  CICMaker cic(o.array, o.weatherCorr, o.gmfCorr);
  if (!CurveNoData(o, cic, events).empty()) return;
  cic.Run(events, o.cicMinSize);
  UseFittedCurve(c, cic, StatusOf(cic._Fit), events);
}

void RunEfficiency(Context& c, std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  Efficiency eff(o.array);
  Status st = Status::kOk;
  std::string note;
  if (events.empty()) {
    st = Status::kNoData;
    note = "no selected events";
  } else {
    eff.Run(events, o.runId);
    eff.Dump(o.runId);
    st = RecordFit(c, "efficiency", "mean efficiency", true, eff._FitMean);
    if (st != Status::kOk)
      note = FitNote("mean-efficiency fit", st, eff._FitMean);
    // The sin^2 fits of the energy bins feed the mean-efficiency points; a
    // bin without events is expected at the ends of the energy grid.
    long long failed = 0, empty = 0;
    for (const FitOutcome& f : eff._FitTheta) {
      if (f._Status == kFitFailed) ++failed;
      if (f._Status == kFitNoData) ++empty;
    }
    Row r = CountRow("efficiency", "sin^2 fits failed (energy bins)", failed);
    r.unit = "bins";
    c.sum.rows.push_back(r);
    r = CountRow("efficiency", "sin^2 fits without data (energy bins)", empty);
    r.unit = "bins";
    c.sum.rows.push_back(r);
  }
  // The injected trigger curve acts on the true energy, the extraction sees
  // reconstructed energies: the injected values are a guide, not a target,
  // so no pull is shown.
  static const char* kUnits[3] = {"EeV", "EeV", "1"};
  for (int j = 0; j < 3; ++j) {
    const std::string k = std::to_string(j);
    AddRow(c, "efficiency", "mean efficiency p" + k, eff._MeanPar[j],
           eff._ErrMeanPar[j], kUnits[j], st, "efficiency.p" + k, false,
           "the injected curve acts on the true energy");
  }
  EndStep(c, "efficiency", st, note);
}

namespace {

const char* const kRegularNames[6] = {"J0 at the break",
                                      "gamma2 (above the break)",
                                      "delta gamma (suppression)",
                                      "E_s",
                                      "E_a (break)",
                                      "gamma1 (below the break)"};
const char* const kRegularUnits[6] = {
    "1/(EeV.km^2.sr.yr)", "1", "1", "EeV", "EeV", "1"};
const char* const kInfillNames[2] = {"J0 at 4.82 EeV", "gamma1"};
const char* const kInfillUnits[2] = {"1/(EeV.km^2.sr.yr)", "1"};
const char* const kFluxUnit = "1/(EeV.km^2.sr.yr)";
// Bins of the unfolded flux shown against the injected model.
const int kFluxBins[4] = {2, 6, 11, 16};

int NPar(ENUMARRAY a) { return a == kRegular ? 6 : 2; }

// The injected flux averaged over energy bin `bin` (1-based) of the
// spectrum, as the measured flux is (the bin's events over the exposure and
// the bin width): the integral of J over the bin, by the midpoint rule in
// ln E with 512 nodes (relative error below 1e-6 for these models, the
// break included), divided by the bin width.
double BinAverageFlux(EnergySpectrum& spectrum, int bin, double* p) {
  const double lo = spectrum._BinEdges[bin - 1], hi = spectrum._BinEdges[bin];
  if (!(hi > lo) || !(lo > 0)) return spectrum.FcnSpectrum(0.5 * (lo + hi), p);
  constexpr int kNodes = 512;
  const double h = std::log(hi / lo) / kNodes;
  double sum = 0.;
  for (int k = 0; k < kNodes; ++k) {
    const double e = lo * std::exp((k + 0.5) * h);
    sum += spectrum.FcnSpectrum(e, p) * e;
  }
  return sum * h / (hi - lo);
}

// Exposure row: the recovered exposure of the window and the injected one,
// scaled from the simulated window to the analysis window by the archives'
// own exposure of each, and to the zenith cut by its acceptance.
void ExposureRow(Context& c, double exposure, Status st) {
  Row& r = AddRow(c, "spectrum", "exposure", exposure, kNaN, "km^2.sr.yr", st);
  r.hasError = false;
  double injected = 0., start = 0., end = 0.;
  if (!c.truth.Get("exposure", injected)) return;
  if (!c.truth.GetGlobal("utc_start", start) ||
      !c.truth.GetGlobal("utc_end", end))
    return;
  const ENUMARRAY a = c.o.array;
  const uint32_t s0 = static_cast<uint32_t>(start),
                 e0 = static_cast<uint32_t>(end);
  double scale = 1.;
  if (s0 != c.o.utcStart || e0 != c.o.utcEnd) {
    // The simulator's own exposure of the analysis window, from its
    // exposure up to the end of each simulated day (linear inside a day),
    // never recomputed from the archives under test.
    auto until = [&](double t) {
      if (t <= start) return 0.;
      if (t >= end) return injected;
      const int k = static_cast<int>((t - start) / 86400.);
      const double t0 = start + 86400. * k, t1 = std::min(t0 + 86400., end);
      double lo = 0., hi = injected;
      if (k > 0) c.truth.Get("exposure_until_day" + std::to_string(k), lo);
      c.truth.Get("exposure_until_day" + std::to_string(k + 1), hi);
      return lo + (t - t0) / (t1 - t0) * (hi - lo);
    };
    double day1 = 0.;
    if (!c.truth.Get("exposure_until_day1", day1) && end - start > 86400.) {
      r.pullNote = "the simulated exposure covers another window";
      return;
    }
    const double inWindow = until(c.o.utcEnd) - until(c.o.utcStart);
    scale = injected > 0 ? inWindow / injected : 0.;
  }
  const double kDeg = morvex::kPi / 180.;
  const double cut = c.o.thetaCut > 0 ? c.o.thetaCut : kThetaMax[a];
  const double sc = std::sin(cut * kDeg), sm = std::sin(kThetaMax[a] * kDeg);
  SetInjected(r, injected * scale * sc * sc / (sm * sm), false,
              "no uncertainty on the exposure");
}

}  // namespace

bool BuildDataSpectrum(Context& c, EnergySpectrum& spectrum,
                       std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  const int a = o.array;
  long long inRange = 0;
  for (const MorvexEvent& e : events)
    if (e._Energy >= spectrum._EMin[a] && e._Energy <= spectrum._EMax[a])
      ++inRange;
  if (inRange == 0) {
    char buf[128];
    snprintf(buf, sizeof buf, "no event between %g and %g EeV",
             spectrum._EMin[a], spectrum._EMax[a]);
    NoDataSpectrum(c, buf);
    return false;
  }
  spectrum.BuildRawSpectrum(events, o.utcStart, o.utcEnd, false);
  if (!(spectrum._Exposure > 0.)) {
    NoDataSpectrum(c,
                   "the exposure of the window is 0 (no active hexagon "
                   "in it outside the bad periods)");
    return false;
  }
  spectrum.Unfold(false);
  spectrum.Save();
  return true;
}

void NoDataSpectrum(Context& c, const std::string& why) {
  const Status st = Status::kNoData;
  ExposureRow(c, 0., st);
  const bool reg = c.o.array == kRegular;
  for (const char* kind : {"raw", "unfolded"}) {
    for (int j = 0; j < NPar(c.o.array); ++j) {
      const std::string name = reg ? kRegularNames[j] : kInfillNames[j];
      const char* unit = reg ? kRegularUnits[j] : kInfillUnits[j];
      AddRow(c, "spectrum", std::string(kind) + " spectrum " + name, 0., 0.,
             unit, st, kind[0] == 'u' ? "spectrum.p" + std::to_string(j) : "");
    }
  }
  EndStep(c, "spectrum", st, why);
}

void FinishSpectrum(Context& c, EnergySpectrum& spectrum, int failedPseudo) {
  const Options& o = c.o;
  spectrum.FinalEstimate();
  spectrum.Dump(o.runId);

  // The data's fits, as Save kept them (the working ones belong to the last
  // pseudo-experiment).
  const FitOutcome& raw = spectrum._SavedRawFit;
  const FitOutcome& unfold = spectrum._SavedUnfoldFit;
  const bool haveRaw = true, haveUnfold = true;
  const Status rawSt = RecordFit(c, "spectrum", "raw spectrum", haveRaw, raw);
  const Status unfoldSt =
      RecordFit(c, "spectrum", "unfolded spectrum", haveUnfold, unfold);
  const Status fluxSt = Worse(rawSt, unfoldSt);
  // The unfolding fits the raw fit's model: a suspect raw fit makes the
  // unfolded parameters suspect too.
  const Status unfoldRowSt =
      rawSt == Status::kSuspect ? Worse(unfoldSt, rawSt) : unfoldSt;

  // The exposure (from the hexagon archives and the bad periods) and the
  // count of events in the full-efficiency range come before any fit: a
  // doubtful or failed raw fit says nothing about them.
  ExposureRow(c, spectrum._Exposure, Status::kOk);
  c.sum.rows.push_back(CountRow(
      "spectrum", "events in the full-efficiency range", spectrum._NEvents));

  const bool reg = o.array == kRegular;
  const int npar = NPar(o.array);
  double rawP[10], rawE[10], unfP[10], unfE[10];
  for (int j = 0; j < 10; ++j) {
    rawP[j] = spectrum._SavedRawParam[j];
    rawE[j] = spectrum._SavedErrRawParam[j];
    unfP[j] = spectrum._SavedParam[j];
    unfE[j] = spectrum._SavedErrParam[j];
  }
  // The library reports the six-parameter model in its canonical form
  // (delta gamma > 0) already.
  // MINOS intervals of the fitted parameters, when MINOS found them.
  auto minos = [&](Row& r, const FitOutcome& f, int j) {
    if (f._NFree == npar) SetMinos(r, f, j);
  };
  // The raw-spectrum parameters describe the spectrum folded with the
  // efficiency and the resolution: compared with a folded truth when the
  // truth file has one, otherwise shown without a pull.
  for (int j = 0; j < npar; ++j) {
    const std::string name = reg ? kRegularNames[j] : kInfillNames[j];
    const char* unit = reg ? kRegularUnits[j] : kInfillUnits[j];
    const std::string k = std::to_string(j);
    double folded = 0.;
    if (c.truth.Get("raw_spectrum.p" + k, folded)) {
      minos(AddRow(c, "spectrum", "raw spectrum " + name, rawP[j], rawE[j],
                   unit, rawSt, "raw_spectrum.p" + k),
            raw, j);
    } else {
      Row& r = AddRow(c, "spectrum", "raw spectrum " + name, rawP[j], rawE[j],
                      unit, rawSt);
      double injected = 0.;
      if (c.truth.Get("spectrum.p" + k, injected))
        SetInjected(r, injected, false,
                    "the raw spectrum is folded with the efficiency and the "
                    "resolution");
      minos(r, raw, j);
    }
  }
  for (int j = 0; j < npar; ++j) {
    const std::string name = reg ? kRegularNames[j] : kInfillNames[j];
    const char* unit = reg ? kRegularUnits[j] : kInfillUnits[j];
    minos(AddRow(c, "spectrum", "unfolded spectrum " + name, unfP[j], unfE[j],
                 unit, unfoldRowSt, "spectrum.p" + std::to_string(j)),
          unfold, j);
  }

  double injected[10] = {0};
  bool haveTruth = true;
  for (int j = 0; j < npar; ++j)
    haveTruth &= c.truth.Get("spectrum.p" + std::to_string(j), injected[j]);
  for (int bin : kFluxBins) {
    const double ec = spectrum._BinCenters[bin];
    char name[64];
    snprintf(name, sizeof name, "unfolded flux at %.3g EeV", ec);
    const double flux = spectrum._Spectrum->GetBinContent(bin);
    const double err = spectrum._ErrSpectrum->GetBinContent(bin);
    Row& r = AddRow(c, "spectrum", name, flux, err, kFluxUnit, fluxSt);
    // A bin without events has no spread to show and no pull.
    const bool empty = !(flux > 0) && !(err > 0);
    if (empty) r.hasError = false;
    // The injected value is the model's average over the bin, which the
    // measured flux estimates: the model at the bin's centre lies about 1 %
    // (4.5 % at 112 EeV) below it for these spectra.
    if (haveTruth)
      SetInjected(r, BinAverageFlux(spectrum, bin, injected), !empty,
                  empty ? "no event in the bin" : "");
  }
  if (o.pseudo > 0) {
    c.sum.rows.push_back(CountRow(
        "spectrum", "pseudo-experiments with a failed fit", failedPseudo));
    c.sum.rows.back().unit = "pseudo-experiments";
    if (failedPseudo > 0) {
      char buf[128];
      snprintf(buf, sizeof buf, "%d of %d pseudo-experiments had a failed fit",
               failedPseudo, o.pseudo);
      c.sum.health.warnings.push_back(buf);
    }
    // The flux uncertainties are spreads over the pseudo-experiments: with
    // few of them each spread is itself uncertain by about 1/sqrt(2(n-1)),
    // and the pulls of the flux scatter more widely than a unit normal.
    constexpr int kFewPseudo = 50;
    if (o.pseudo < kFewPseudo) {
      char buf[200];
      snprintf(buf, sizeof buf,
               "the unfolded-flux uncertainties come from %d "
               "pseudo-experiment(s): each is uncertain by about %.0f %%, so "
               "take their pulls with care (--pseudo %d or more)",
               o.pseudo,
               o.pseudo > 1 ? 100. / std::sqrt(2. * (o.pseudo - 1)) : 100.,
               kFewPseudo);
      c.sum.health.warnings.push_back(buf);
    }
  }
  std::string note;
  if (rawSt != Status::kOk)
    note = FitNote("raw-spectrum fit", rawSt, raw);
  else if (unfoldSt != Status::kOk)
    note = FitNote("unfolding fit", unfoldSt, unfold);
  EndStep(c, "spectrum", fluxSt, note);
}

namespace {

// The truth of the weather coefficients fitted on weather-corrected sizes:
// the residual expected after corrections made with the injected
// coefficients is 0, unless the trigger acted on the modulated size, whose
// modulation the corrections do not remove (then no pull).
void ResidualTruth(Row& r, bool modulatedTrigger) {
  if (modulatedTrigger) {
    r.pullNote =
        "fitted on weather-corrected sizes with a trigger that acted on the "
        "modulated size: the residual expected is not known";
    return;
  }
  SetInjected(r, 0.);
  r.injectedNote =
      "the residual expected after the weather corrections (0), as the fit "
      "sees weather-corrected sizes";
}

}  // namespace

void RunWeatherFit(Context& c, const std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  WeatherCoeffFitter fitter(o.array, o.utcStart, o.utcEnd, o.weatherEMin,
                            events, 5, o.weatherEMax, true);
  unsigned long long total = 0;
  for (unsigned k = 0; k < fitter._NBins; ++k)
    for (unsigned h = 0; h < fitter._NHours; ++h) total += fitter._Counts[k][h];
  Status stepSt = Status::kOk;
  std::string note;
  if (total == 0) {
    stepSt = Status::kNoData;
    note = "no event in the energy range of the weather fit";
  } else {
    fitter.Run();
    fitter.Dump(o.runId);
  }
  const ENUMARRAY a = o.array;
  const double secMax = 1. / std::cos(kThetaMax[a] * morvex::kPi / 180.);
  // With the weather corrections the fit sees corrected sizes: its
  // coefficients are the residual ones, not the injected ones.
  const bool residual = o.weatherCorr;
  double injected = 0., trigger = 0.;
  const bool haveTruth = c.truth.Get("weather.alpha_p0", injected);
  const bool modulatedTrigger =
      c.truth.GetGlobal("trigger.modulated", trigger) && trigger != 0.;
  for (unsigned k = 0; k < fitter._NBins; ++k) {
    // A bin beyond the array's zenith range never holds an event: nothing is
    // fitted there and no row is shown.
    const double secLow = 1. + static_cast<double>(k) / fitter._NBins;
    if (secLow >= secMax) continue;
    unsigned long long counted = 0;
    for (unsigned h = 0; h < fitter._NHours; ++h)
      counted += fitter._Counts[k][h];
    const std::string b = std::to_string(k);
    Status st = Status::kNoData;
    if (counted > 0 && total > 0) {
      st = RecordFit(c, "weather", "weather sec(theta) bin " + b,
                     k < fitter._Fit[a].size(), fitter._Fit[a][k]);
    }
    // The note names the bin that set the step's status (the worst one).
    if (st != Status::kOk && Worse(stepSt, st) != stepSt)
      note = st == Status::kNoData
                 ? "sec(theta) bin " + b + " " + StatusName(st)
                 : FitNote("sec(theta) bin " + b, st, fitter._Fit[a][k]);
    stepSt = Worse(stepSt, st);
    const size_t first = c.sum.rows.size();
    AddRow(c, "weather", "alpha_P[" + b + "]", fitter._AlphaP[a][k],
           fitter._ErrAlphaP[a][k], "1/hPa", st,
           residual ? "" : "weather.alpha_p" + b);
    AddRow(c, "weather", "alpha_rho[" + b + "]", fitter._AlphaRho[a][k],
           fitter._ErrAlphaRho[a][k], "m^3/kg", st,
           residual ? "" : "weather.alpha_rho" + b);
    AddRow(c, "weather", "beta_rho[" + b + "]", fitter._BetaRho[a][k],
           fitter._ErrBetaRho[a][k], "m^3/kg", st,
           residual ? "" : "weather.beta_rho" + b);
    if (residual && haveTruth)
      for (size_t i = first; i < c.sum.rows.size(); ++i)
        ResidualTruth(c.sum.rows[i], modulatedTrigger);
  }
  EndStep(c, "weather", stepSt, note);
}

void RunRateStudy(Context& c, std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  EventRate rate(o.array, o.utcStart, o.utcEnd, o.rateEMin, events, o.rateEMax,
                 true);
  unsigned long long total = 0;
  for (unsigned h = 0; h < rate._NHours; ++h) total += rate._Counts[0][h];
  Status st = Status::kOk;
  std::string note;
  if (total == 0) {
    st = Status::kNoData;
    note = "no event in the energy range of the rate study";
  } else {
    rate.Compute();
    {
      std::unique_ptr<RepeatedExtractionWarnings> quiet;
      if (o.Wanted(StepId::kEfficiency))
        quiet = std::make_unique<RepeatedExtractionWarnings>();
      rate.Fit(events, 0);
    }
    rate.Dump(o.runId);
    st = RecordFit(c, "rate", "daily rate", true, rate._RateFit);
    if (st != Status::kOk) note = FitNote("rate fit", st, rate._RateFit);
  }
  // The expected rate (events per km^2 per day) is the norm times a sum over
  // the days of integrals of E^g times the efficiency over energy (EeV), with
  // g = -3.3 from 0.09 EeV up: above that energy the norm has a plain unit.
  AddRow(c, "rate", "daily rate norm", rate._Param[0], rate._ErrParam[0],
         o.rateEMin >= 0.09 ? "EeV^2.3/(km^2.day)" : "model.units", st);
  // The amplitude scales the weather's shift of the efficiency only, while
  // the rate above a fixed energy also follows the weather's shift of the
  // steep flux: the simulated weather strength is a guide, not a target.
  Row& amp = AddRow(c, "rate", "daily rate weather amplitude", rate._Param[1],
                    rate._ErrParam[1], "1", st);
  double strength = 0.;
  if (c.truth.GetGlobal("weather.strength", strength))
    SetInjected(amp, strength, false,
                "the amplitude scales the efficiency's weather shift, not the "
                "flux's: the weather strength is a guide");
  EndStep(c, "rate", st, note);
}

}  // namespace analysis
