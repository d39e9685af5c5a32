// The systematics step of the chain.
#include "Systematics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "OutputFiles.h"
#include "SystematicTools.h"

namespace analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kStep = "systematics";
constexpr const char* kSource = "systematics";

// While the variations run, the library's info lines (every build prints
// its raw flux, its exposure and its fits) are dropped; warnings, fatal
// messages and the step's own lines pass to the handler that was installed.
MessageHandler gForward = nullptr;

void DropLibraryInfo(ENUMMESS level, const char* source, const char* text) {
  if ((level == kInfo || level == kPlain) &&
      std::string(source ? source : "") != kSource)
    return;
  if (gForward) gForward(level, source, text);
}

class LibraryInfoOff {
 public:
  LibraryInfoOff() {
    fPrevious = SetMessageHandler(nullptr);
    SetMessageHandler(fPrevious);
    // Without a handler the messages go to the console: left as they are.
    if (fPrevious) {
      gForward = fPrevious;
      SetMessageHandler(DropLibraryInfo);
    }
  }
  ~LibraryInfoOff() {
    // The counts of the lines held back by the repeat limit go through the
    // same filter as the lines themselves: a dropped info line leaves no
    // "... repeated" line behind.
    FlushRepeatedMessages();
    if (fPrevious) SetMessageHandler(fPrevious);
    gForward = nullptr;
  }
  LibraryInfoOff(const LibraryInfoOff&) = delete;
  LibraryInfoOff& operator=(const LibraryInfoOff&) = delete;

 private:
  MessageHandler fPrevious = nullptr;
};

// The quantities in the order of the table: the unfolded parameters, the
// raw parameters, the unfolded flux of every bin.
std::vector<double> Values(const SpectrumResult& r) {
  std::vector<double> v(r.param);
  v.insert(v.end(), r.rawParam.begin(), r.rawParam.end());
  v.insert(v.end(), r.flux.begin(), r.flux.end());
  return v;
}

// The shifts of a variation against the nominal values; unknown (NaN) when
// its fits did not both succeed.
std::vector<double> Shift(const SpectrumResult& varied,
                          const std::vector<double>& nominal) {
  std::vector<double> d(nominal.size(), kNaN);
  if (!varied.Ok()) return d;
  const std::vector<double> v = Values(varied);
  for (size_t i = 0; i < d.size() && i < v.size(); ++i)
    d[i] = v[i] - nominal[i];
  return d;
}

// The spectrum rows the quantities belong to: the step's "unfolded
// spectrum ..." and "raw spectrum ..." rows in parameter order, and the
// flux rows by their bin's centre.
void NameQuantities(const Summary& sum, const EnergySpectrum& s, int npar,
                    SystematicsRecord& rec) {
  std::vector<std::string> unfolded, raw;
  for (const Row& r : sum.rows) {
    if (r.step != "spectrum") continue;
    if (r.name.compare(0, 18, "unfolded spectrum ") == 0)
      unfolded.push_back(r.name);
    else if (r.name.compare(0, 13, "raw spectrum ") == 0)
      raw.push_back(r.name);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (int j = 0; j < npar; ++j) {
      const std::vector<std::string>& names = pass == 0 ? unfolded : raw;
      const std::string k = std::to_string(j);
      rec.keys.push_back((pass == 0 ? "unfolded.p" : "raw.p") + k);
      rec.names.push_back(static_cast<size_t>(j) < names.size()
                              ? names[static_cast<size_t>(j)]
                              : rec.keys.back());
      rec.energies.push_back(0.);
    }
  for (int bin = 1; bin <= s._NBins; ++bin) {
    char key[32], name[64];
    snprintf(key, sizeof key, "flux.b%02d", bin);
    snprintf(name, sizeof name, "unfolded flux at %.3g EeV",
             s._BinCenters[bin]);
    rec.keys.emplace_back(key);
    rec.names.emplace_back(name);
    rec.energies.push_back(s._BinCenters[bin]);
  }
}

const FitRecord* FindFit(const Summary& sum, const char* step,
                         const char* name) {
  for (const FitRecord& f : sum.fits)
    if (f.step == step && f.name == name) return &f;
  return nullptr;
}

// The covariance of the variable parameters `first` .. `first + n - 1` of a
// fit (the rows and columns of the others left out: their marginal
// covariance); empty without a matrix.
std::vector<double> SubCovariance(const FitOutcome& f, int first, int n) {
  if (f._NFree < first + n ||
      f._Covariance.size() != static_cast<size_t>(f._NFree) * f._NFree)
    return {};
  std::vector<double> m;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m.push_back(f.Cov(first + i, first + j));
  return m;
}

// Runs the variations of one source: `analyse(k, sign)` gives the result of
// move k (0 .. moves - 1) in the direction `sign` (+1, -1; only +1 for a
// one-sided source).
template <typename F>
void RunSource(SystematicSourceRecord& src, const std::vector<double>& nominal,
               int moves, bool oneSided, F&& analyse) {
  src.run = true;
  src.moves = moves;
  src.oneSided = oneSided;
  for (int k = 0; k < moves; ++k) {
    for (int sign : {+1, -1}) {
      if (sign < 0 && oneSided) break;
      Message(kInfo, kSource, "%s%s%s", src.name.c_str(),
              moves > 1 ? (" move " + std::to_string(k + 1)).c_str() : "",
              oneSided   ? ""
              : sign > 0 ? " up"
                         : " down");
      const SpectrumResult r = analyse(k, sign);
      if (!r.Ok()) ++src.failedFits;
      (sign > 0 ? src.shiftUp : src.shiftDown).push_back(Shift(r, nominal));
    }
  }
  std::vector<SystematicShift> shifts;
  for (size_t k = 0; k < src.shiftUp.size(); ++k)
    shifts.push_back(SystematicShift{
        src.shiftUp[k],
        k < src.shiftDown.size() ? src.shiftDown[k] : std::vector<double>()});
  QuadratureTotals(shifts, nominal.size(), src.up, src.down);
  if (src.failedFits > 0)
    src.note = std::to_string(src.failedFits) +
               " variation(s) with a failed spectrum fit (left out)";
}

// A source's record before its variations run (`why`: the reason it does
// not run, empty when it does).
SystematicSourceRecord NewSource(const std::string& name, double size,
                                 const std::string& unit,
                                 const std::string& why) {
  SystematicSourceRecord s;
  s.name = name;
  s.size = size;
  s.unit = unit;
  s.note = why;
  return s;
}

// The objective of an option value ("bin-centre", "poisson").
ENUMSPECTRUMOBJECTIVE ObjectiveOf(const std::string& name) {
  return name == "poisson" ? kBinnedPoisson : kBinCentreChi2;
}

}  // namespace

std::string SystematicsTablePath(const Options& o) {
  return o.outputDir + "systematics_run" + std::to_string(o.runId) + ".dat";
}

void RunSystematics(Context& c, const std::vector<MorvexEvent>& events) {
  const Options& o = c.o;
  const ENUMARRAY a = o.array;
  const int npar = a == kRegular ? 6 : 2;
  SystematicsRecord& rec = c.sum.systematics;
  rec = SystematicsRecord();
  StepRecord& step = c.sum.Step(kStep);
  step.run = true;
  auto end = [&](Status st, const std::string& note) {
    step.status = Worse(step.status, st);
    if (st != Status::kOk && step.note.empty()) step.note = note;
  };
  const StepRecord& spectrumStep = c.sum.Step("spectrum");
  if (spectrumStep.status == Status::kNoData ||
      spectrumStep.status == Status::kFailed) {
    end(spectrumStep.status,
        std::string("the spectrum step is ") + StatusName(spectrumStep.status));
    return;
  }

  LibraryInfoOff quiet;
  const unsigned start = o.utcStart, stop = o.utcEnd;
  Message(kInfo, kSource, "nominal spectrum");
  const SpectrumResult nominalFit =
      AnalyseSpectrum(a, events, start, stop, SpectrumVariation());
  if (!nominalFit.Ok()) {
    end(Status::kFailed, "the nominal spectrum fit is not ok");
    return;
  }
  {
    EnergySpectrum names(a);
    NameQuantities(c.sum, names, npar, rec);
  }
  rec.nominal = Values(nominalFit);
  const std::vector<double>& nominal = rec.nominal;
  auto analyse = [&](const SpectrumVariation& v) {
    return AnalyseSpectrum(a, events, start, stop, v);
  };

  // The energy scale: every energy times 1 +- d.
  if (o.systEnergyScale > 0) {
    SystematicSourceRecord s =
        NewSource("energy scale", o.systEnergyScale, "relative", "");
    RunSource(s, nominal, 1, false, [&](int, int sign) {
      SpectrumVariation v;
      v.energyScale = 1. + sign * o.systEnergyScale;
      return analyse(v);
    });
    rec.sources.push_back(s);
  }

  // The attenuation curve: its fitted a, b (and c with --use-c) moved along
  // the eigenvectors of their covariance, the energies given again.
  if (o.systAttenuation > 0) {
    const EnergyCurve& curve = c.sum.run.energyCurve;
    const FitRecord* fit = FindFit(c.sum, "cic", "attenuation curve");
    const int n = curve.cFitted ? 3 : 2;
    std::vector<std::vector<double>> moves;
    std::string why;
    if (curve.source != "fitted" || !fit)
      why = "the energies come from the built-in attenuation curve";
    else if (!CovarianceMoves(SubCovariance(fit->outcome, 1, n), n, moves,
                              &why))
      why = "attenuation curve: " + why;
    if (!why.empty()) {
      rec.sources.push_back(
          NewSource("attenuation curve", o.systAttenuation, "sigma", why));
    } else {
      SystematicSourceRecord s =
          NewSource("attenuation curve", o.systAttenuation, "sigma", "");
      RunSource(s, nominal, static_cast<int>(moves.size()), false,
                [&](int k, int sign) {
                  const std::vector<double>& m = moves[static_cast<size_t>(k)];
                  const double f = sign * o.systAttenuation;
                  std::vector<MorvexEvent> moved(events);
                  TagEventEnergies(o, curve.a + f * m[0], curve.b + f * m[1],
                                   curve.c + (n == 3 ? f * m[2] : 0.), moved);
                  return AnalyseSpectrum(a, moved, start, stop,
                                         SpectrumVariation());
                });
      rec.sources.push_back(s);
    }
  }

  // The mean-efficiency parameters moved along the eigenvectors of their
  // covariance: the spectrum's own extraction (infill array), or else the
  // efficiency step's fit of the same events (the regular spectrum uses the
  // built-in parameters).
  if (o.systEfficiency > 0) {
    const FitOutcome* fit = nullptr;
    if (nominalFit.efficiencyFit.Ok()) {
      fit = &nominalFit.efficiencyFit;
    } else if (const FitRecord* r =
                   FindFit(c.sum, "efficiency", "mean efficiency")) {
      if (r->outcome.Ok()) fit = &r->outcome;
    }
    std::vector<std::vector<double>> moves;
    std::string why;
    if (!fit)
      why = "no covariance of the mean efficiency (run the efficiency step)";
    else if (!CovarianceMoves(SubCovariance(*fit, 0, 3), 3, moves, &why))
      why = "mean efficiency: " + why;
    if (!why.empty()) {
      rec.sources.push_back(
          NewSource("efficiency", o.systEfficiency, "sigma", why));
    } else {
      SystematicSourceRecord s =
          NewSource("efficiency", o.systEfficiency, "sigma", "");
      RunSource(s, nominal, static_cast<int>(moves.size()), false,
                [&](int k, int sign) {
                  SpectrumVariation v;
                  v.meanEfficiency = nominalFit.meanEfficiency;
                  for (size_t j = 0; j < 3; ++j)
                    v.meanEfficiency[j] += sign * o.systEfficiency *
                                           moves[static_cast<size_t>(k)][j];
                  return analyse(v);
                });
      rec.sources.push_back(s);
    }
  }

  // The exposure times 1 +- e.
  if (o.systExposure > 0) {
    SystematicSourceRecord s =
        NewSource("exposure", o.systExposure, "relative", "");
    RunSource(s, nominal, 1, false, [&](int, int sign) {
      SpectrumVariation v;
      v.exposureScale = 1. + sign * o.systExposure;
      return analyse(v);
    });
    rec.sources.push_back(s);
  }

  // Other objectives of the spectrum fits: one alternative each.
  std::vector<std::string> objectives;
  for (const std::string& name : o.systObjective)
    if (std::find(objectives.begin(), objectives.end(), name) ==
        objectives.end())
      objectives.push_back(name);
  for (const std::string& name : objectives) {
    const ENUMSPECTRUMOBJECTIVE obj = ObjectiveOf(name);
    if (obj == EnergySpectrum::Objective) {
      rec.sources.push_back(
          NewSource("objective " + name, 0., "", "the chain's own objective"));
      continue;
    }
    SystematicSourceRecord s = NewSource("objective " + name, 0., "", "");
    RunSource(s, nominal, 1, true, [&](int, int) {
      SpectrumVariation v;
      v.setObjective = true;
      v.objective = obj;
      return analyse(v);
    });
    rec.sources.push_back(s);
  }

  // Only a step that came this far has a record to show: a fatal end of a
  // variation leaves none (the step is FAILED).
  rec.run = true;
  // The totals: every move of every source as one independent shift.
  std::vector<SystematicShift> all;
  int failed = 0;
  for (const SystematicSourceRecord& s : rec.sources) {
    failed += s.failedFits;
    for (size_t k = 0; k < s.shiftUp.size(); ++k)
      all.push_back(SystematicShift{s.shiftUp[k], k < s.shiftDown.size()
                                                      ? s.shiftDown[k]
                                                      : std::vector<double>()});
  }
  QuadratureTotals(all, nominal.size(), rec.totalUp, rec.totalDown);
  for (Row& r : c.sum.rows) {
    if (r.step != "spectrum" || !r.hasValue) continue;
    for (size_t i = 0; i < rec.names.size(); ++i)
      if (rec.names[i] == r.name) {
        r.hasSystematic = true;
        r.systUp = rec.totalUp[i];
        r.systDown = rec.totalDown[i];
        break;
      }
  }

  std::string error;
  if (!ReplaceFile(SystematicsTablePath(o), SystematicsTableText(c.sum), error,
                   "analysis::RunSystematics"))
    Message(kWarning, kSource, "%s", error.c_str());
  std::string notRun;
  for (const SystematicSourceRecord& s : rec.sources)
    if (!s.run) notRun += (notRun.empty() ? "" : "; ") + s.name + ": " + s.note;
  if (failed > 0)
    end(Status::kSuspect,
        std::to_string(failed) + " variation(s) with a failed spectrum fit");
  else if (!notRun.empty())
    end(Status::kSuspect, "not run: " + notRun);
  else
    end(Status::kOk, "");
}

std::string SystematicsTableText(const Summary& sum) {
  const SystematicsRecord& rec = sum.systematics;
  std::string text;
  char buf[512];
  snprintf(buf, sizeof buf,
           "# morvex-analysis systematics, run %d, array %s: shifts of the "
           "spectrum under each source (values in EeV and "
           "1/(EeV.km^2.sr.yr))\n",
           sum.run.runId, sum.run.arrayName.c_str());
  text += buf;
  std::string columns = "# columns: key energy_EeV nominal";
  for (size_t k = 0; k < rec.sources.size(); ++k) {
    const SystematicSourceRecord& s = rec.sources[k];
    if (s.run)
      snprintf(buf, sizeof buf,
               "# source %zu: %s, size %g%s%s, %d move(s), %s%s%s\n", k + 1,
               s.name.c_str(), s.size, s.unit.empty() ? "" : " ",
               s.unit.c_str(), s.moves, s.oneSided ? "one way" : "both ways",
               s.note.empty() ? "" : ": ", s.note.c_str());
    else
      snprintf(buf, sizeof buf, "# source %zu: %s: not run: %s\n", k + 1,
               s.name.c_str(), s.note.c_str());
    text += buf;
    if (!s.run) continue;
    std::string label = s.name;
    for (char& ch : label)
      if (ch == ' ') ch = '_';
    for (int m = 0; m < s.moves; ++m) {
      const std::string base =
          label + (s.moves > 1 ? "_" + std::to_string(m + 1) : "");
      columns += " " + base + "+";
      if (!s.oneSided) columns += " " + base + "-";
    }
  }
  text += columns + " total+ total-\n";
  for (size_t i = 0; i < rec.keys.size(); ++i) {
    snprintf(buf, sizeof buf, "%s  %g  %g", rec.keys[i].c_str(),
             rec.energies[i], rec.nominal[i]);
    text += buf;
    for (const SystematicSourceRecord& s : rec.sources) {
      if (!s.run) continue;
      for (int m = 0; m < s.moves; ++m) {
        const size_t k = static_cast<size_t>(m);
        snprintf(buf, sizeof buf, "  %g", s.shiftUp[k][i]);
        text += buf;
        if (!s.oneSided) {
          snprintf(buf, sizeof buf, "  %g", s.shiftDown[k][i]);
          text += buf;
        }
      }
    }
    snprintf(buf, sizeof buf, "  %g  %g\n", rec.totalUp[i], rec.totalDown[i]);
    text += buf;
  }
  return text;
}

}  // namespace analysis
