// Writes the JSON summary of a made-up run that has everything a real run
// can have (a fit with its covariance, a failed fit, a step without data,
// counts, values without uncertainty, non-finite numbers, input files) and
// checks the parts a schema cannot: numbers round-trip, a covariance keeps
// its layout, non-finite values become null, the SHA-256 of a file is the
// known digest. The file is then validated against the schema by the test.
// Usage: summary-json-example OUTPUT.json
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "SummaryJson.h"

using namespace analysis;

namespace {

// Failed checks are counted rather than ending the program, so one run reports all of them; main
// turns a nonzero count into exit code 1.
int gFailures = 0;
void Expect(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "summary-json-example: %s\n", what);
    ++gFailures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: summary-json-example OUTPUT.json\n");
    return 2;
  }
  const std::string out = argv[1];
  const double nan = std::numeric_limits<double>::quiet_NaN();

  Options o;
  o.dataDir = "data/";
  o.outputDir = "out/";
  o.listName = "events_regular";
  o.steps = {"cic", "spectrum"};
  Summary s;
  s.run.arrayName = "regular";
  s.run.listName = "events_regular";
  s.run.utcStart = 1167609600u;
  s.run.utcEnd = 1199145600u;
  s.run.thetaCut = 60.;
  s.run.seed = 7;
  s.run.pseudo = 4;
  s.run.jobs = 2;
  s.run.steps = o.steps;
  s.run.commandLine = "morvex-analysis --data data --output out";
  s.rows.push_back(CountRow("input", "selected events", 219423));
  Row a = ValueRow("cic", "attenuation curve a", 1.0418, 0.08, "1");
  // The injected value gives the row its pull: (1.0418 - 1.08) / 0.08 = -0.4775, the number
  // checked on the parsed text below.
  SetInjected(a, 1.08);
  s.rows.push_back(a);
  Row g = ValueRow("spectrum", "unfolded spectrum gamma1", 3.15, 0.08, "1");
  SetInjected(g, 3.29);
  g.hasMinos = true;
  g.minosLower = -0.07;
  g.minosUpper = 0.09;
  // Set by hand with the upper MINOS error, the side that faces the larger injected value: -0.14 /
  // 0.09 is about -1.56, where the symmetric error 0.08 would give -1.75.
  g.pull = (3.15 - 3.29) / 0.09;
  s.rows.push_back(g);
  Row e = ValueRow("spectrum", "unfolded spectrum E_s", nan, nan, "EeV");
  e.status = Status::kFailed;
  s.rows.push_back(e);

  FitRecord cic{"cic", "attenuation curve", FitOutcome()};
  cic.outcome._Status = kFitOk;
  cic.outcome._FMin = 8.25;
  cic.outcome._NPoints = 13;
  cic.outcome._NFree = 3;
  cic.outcome._NDF = 10;
  cic.outcome._CovStatus = 3;
  // Nine values for a symmetric 3 x 3 matrix, row after row: the variances 0.083, 0.0064 and 0.059
  // sit at indices 0, 4 and 8. Element [2][1] is index 7 (0.0021) and [0][2] is index 2 (-0.004),
  // the two that the layout check reads.
  cic.outcome._Covariance = {0.083,  0.0012, -0.004, 0.0012, 0.0064,
                             0.0021, -0.004, 0.0021, 0.059};
  s.fits.push_back(cic);
  FitRecord raw{"spectrum", "raw spectrum", FitOutcome()};
  // This record gets no covariance, so the writer has to put null in place of a matrix.
  raw.outcome._Status = kFitFailed;
  raw.outcome._ErrorFlag = 4;
  raw.outcome._FMin = nan;
  raw.outcome._NPoints = 15;
  raw.outcome._NFree = 6;
  raw.outcome._NDF = 9;
  s.fits.push_back(raw);
  // A fit that ended normally with a doubt: SUSPECT, with its reasons.
  FitRecord eff{"efficiency", "mean efficiency", FitOutcome()};
  eff.outcome._Status = kFitOk;
  // A chi-square of 250 for 77 degrees of freedom has a probability far below 1e-6, which is one
  // reason for doubt; the covariance status 1, against 3 in the first fit, is the other.
  eff.outcome._FMin = 250.;
  eff.outcome._NPoints = 80;
  eff.outcome._NFree = 3;
  eff.outcome._NDF = 77;
  eff.outcome._CovStatus = 1;
  s.fits.push_back(eff);
  // Each StepRecord reference is written before the next call of Step, so nothing here depends on
  // whether a later call moves the records.
  StepRecord& es = s.Step("efficiency");
  es.run = true;
  es.status = StatusOf(eff.outcome);
  Row w = ValueRow("weather", "alpha_P[0]", 7.6e-4, 7.1e-4, "1/hPa");
  SetInjected(w, 0.);
  w.injectedNote = "the residual expected after the weather corrections (0)";
  s.rows.push_back(w);
  s.run.energyCurve.source = "fitted";
  s.run.energyCurve.a = 1.0418;
  s.run.energyCurve.b = -0.87;
  s.run.energyCurve.hasErrors = true;
  s.run.energyCurve.errA = 0.08;
  s.run.energyCurve.errB = 0.24;
  s.Step("cic").run = true;
  StepRecord& sp = s.Step("spectrum");
  sp.run = true;
  sp.status = Status::kFailed;
  sp.note = "raw-spectrum fit FAILED";
  // The counts add up: 219423 selected plus 400 and 53 rejected make the 219876 lines read.
  s.health.selected = 219423;
  s.health.linesRead = 219876;
  s.health.haveReaderCounts = true;
  s.health.rejected = {{"flag", 400}, {"T5", 53}};
  s.health.haveHexagons = true;
  s.health.missingMonths = {"2008-03"};

  // A file with a known digest: SHA-256 of "abc".
  const std::string probe = out + ".probe";
  { std::ofstream(probe) << "abc"; }
  // The temporary stream above is destroyed at the end of its statement, which flushes and closes
  // the file, so the three bytes are there to be read. Only the description is needed afterwards,
  // and the probe can be deleted at once.
  const InputFile pf = DescribeFile(probe);
  std::remove(probe.c_str());
  Expect(pf.size == 3, "size of the probe file");
  Expect(pf.sha256 ==
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "SHA-256 of the probe file");
  // A file that cannot be read is described by size -1 and an empty digest instead of an error; it
  // goes into the summary as the second input, where the digest must become null.
  const InputFile missing = DescribeFile(out + ".no-such-file");
  Expect(missing.size == -1 && missing.sha256.empty(), "a missing file");

  // The last two arguments are the start and end in Unix seconds. Their fractions .25 and .5 are
  // exact in binary, so the duration 61.25 can be compared with ==.
  const std::string text =
      SummaryJsonText(s, o, {pf, missing}, 1767225600.25, 1767225661.5);
  // Written before the checks, so the output exists for the schema validation even when one of
  // them fails.
  std::ofstream(out) << text;

  // The checks read the text back through the parser, which throws on malformed JSON and so ends
  // the program.
  const nlohmann::json j = nlohmann::json::parse(text);
  Expect(j["exit_status"] == 3, "exit status of a failed step");
  Expect(j["failed_steps"] == nlohmann::json::array({"spectrum"}),
         "failed steps");
  // A count has to stay an integer in the text, 219423 and not 219423.0, since the parser keeps
  // the two types apart.
  Expect(j["quantities"][0]["value"].is_number_integer(), "count as integer");
  Expect(j["quantities"][0]["uncertainty"].is_null(), "count without error");
  // Exact equality holds only if the writer prints enough digits to restore the same double.
  Expect(j["quantities"][1]["value"] == 1.0418, "value round-trips");
  // The pull comes from a rounded subtraction and division, hence a tolerance here instead of ==.
  Expect(std::fabs(j["quantities"][1]["pull"].get<double>() + 0.4775) < 1e-9,
         "pull");
  Expect(j["quantities"][2]["minos_upper"] == 0.09, "MINOS interval");
  Expect(j["quantities"][3]["value"].is_null(), "NaN value as null");
  const auto& cov = j["fits"][0]["covariance"];
  Expect(cov.size() == 3 && cov[0].size() == 3, "covariance 3 x 3");
  Expect(cov[2][1] == 0.0021 && cov[0][2] == -0.004, "covariance layout");
  Expect(j["fits"][0]["parameters"] == nlohmann::json::array({"S38", "a", "b"}),
         "names of the attenuation-curve parameters without c");
  Expect(j["fits"][1]["covariance"].is_null(), "no matrix, null");
  Expect(j["fits"][1]["minimum"].is_null(), "NaN minimum as null");
  const auto& suspect = j["fits"][2];
  Expect(suspect["status"] == "SUSPECT", "a fit with a doubt is SUSPECT");
  Expect(suspect["suspect_reasons"].size() == 2,
         "both reasons: covariance and chi2 probability");
  Expect(suspect["chi2_probability"].get<double>() < 1e-6,
         "chi2 probability of 250 for 77 ndf");
  Expect(j["steps"][0]["status"] == "SUSPECT", "a suspect step");
  Expect(j["failed_steps"].size() == 1, "a suspect step has not failed");
  Expect(j["quantities"][4]["injected_note"].is_string(), "injected note");
  Expect(j["run"]["energy_curve"]["source"] == "fitted" &&
             j["run"]["energy_curve"]["errors"][1] == 0.24,
         "the curve that set the energies");
  Expect(j["provenance"]["start_time"] == "2026-01-01T00:00:00.250Z",
         "start time");
  Expect(j["provenance"]["duration_s"] == 61.25, "duration");
  Expect(j["provenance"]["input_files"][1]["sha256"].is_null(),
         "unreadable input without digest");
  return gFailures == 0 ? 0 : 1;
}
