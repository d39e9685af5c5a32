// morvex-analysis: the analysis a physicist writes first. Reads one event
// list, builds the attenuation curve, extracts the trigger efficiency,
// builds and unfolds the energy spectrum with pseudo-experiments, fits the
// weather coefficients and studies the daily rate, writing every output file
// of the library. When the data folder holds a truth file (as written by
// morvex-simulate) the recovered values are printed against the injected
// ones, with their pulls.
//
// Exit status: 0 when every requested step succeeded and every output file
// was written completely; 2 for bad options, missing folders or an output
// folder that cannot be written (before any work); 3 when a step failed or
// had no data (the summary is still written); 1 when the library ended the
// run on a fatal condition.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "EnergyTools.h"
#include "IoMorvex.h"
#include "Options.h"
#include "Pseudo.h"
#include "Steps.h"
#include "Summary.h"
#include "SummaryJson.h"

using namespace analysis;

namespace {

void FillRunInfo(const Options& o, int argc, char** argv, RunInfo& r) {
  r.arrayName = o.arrayName;
  r.listName = o.listName;
  r.dataDir = o.dataDir;
  r.outputDir = o.outputDir;
  r.utcStart = o.utcStart;
  r.utcEnd = o.utcEnd;
  r.thetaCut = o.thetaCut > 0 ? o.thetaCut : kThetaMax[o.array];
  r.seed = o.seed;
  r.pseudo = o.Wanted("spectrum") ? o.pseudo : 0;
  r.runId = o.runId;
  r.steps = o.steps;
  for (int i = 0; i < argc; ++i) {
    if (i) r.commandLine += ' ';
    r.commandLine += argv[i];
  }
}

void RunSpectrum(Context& c, std::vector<MorvexEvent>& events) {
  EnergySpectrum spectrum(c.o.array);
  if (!BuildDataSpectrum(c, spectrum, events)) return;
  const int failed = RunPseudoExperiments(c.o, spectrum);
  FinishSpectrum(c, spectrum, failed);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseOptions(argc, argv, o); rc >= 0) return rc;
  o.dataDir = WithSlash(o.dataDir);
  const std::map<std::string, double> truthValues =
      ReadTruth(o.dataDir + "truth.txt");
  if (const int rc = PrepareFolders(o, truthValues); rc >= 0) return rc;
  srand(o.seed);
  ApplySettings(o);

  Summary sum;
  FillRunInfo(o, argc, argv, sum.run);
  const Truth truth(truthValues, o.arrayName + ".");
  Context c{o, truth, sum};

  IoMorvex reader(o.listName, o.thetaCut);
  std::vector<MorvexEvent>& events = reader._Events;
  sum.health.selected = reader._NEvents;
  sum.rows.push_back(CountRow("input", "selected events", reader._NEvents));
  if (reader._NEvents == 0) sum.rows.back().status = Status::kNoData;

  if (o.Wanted("cic")) RunAttenuationCurve(c, events);
  if (o.Wanted("efficiency")) RunEfficiency(c, events);
  if (o.Wanted("spectrum")) RunSpectrum(c, events);
  if (o.Wanted("weather")) RunWeatherFit(c, events);
  if (o.Wanted("rate")) RunRateStudy(c, events);

  RemovePrivateScratch();
  printf("\n");
  WriteSummaryText(stdout, sum);
  const std::string summaryPath =
      o.outputDir + "summary_run" + std::to_string(o.runId) + ".txt";
  bool written = false;
  if (FILE* f = fopen(summaryPath.c_str(), "w")) {
    WriteSummaryText(f, sum);
    written = ferror(f) == 0;
    written &= fclose(f) == 0;
  }
  if (written) {
    sum.outputFiles.push_back(summaryPath);
    printf("\noutput files in %s (summary in %s)\n", o.outputDir.c_str(),
           summaryPath.c_str());
  } else {
    sum.health.incompleteFiles.push_back(summaryPath);
    fprintf(stderr, "morvex-analysis: the summary %s could not be written\n",
            summaryPath.c_str());
  }
  WriteSummaryJson(o, sum);
  const int status = sum.ExitStatus();
  if (status != 0) {
    std::string failed;
    for (const std::string& s : sum.FailedSteps()) {
      const StepRecord& st = sum.Step(s);
      failed += (failed.empty() ? "" : ", ") + s + " (" +
                StatusName(st.status) + (st.note.empty() ? "" : ": ") +
                st.note + ")";
    }
    if (!sum.health.incompleteFiles.empty())
      failed += std::string(failed.empty() ? "" : "; ") +
                std::to_string(sum.health.incompleteFiles.size()) +
                " output file(s) not written completely";
    fprintf(stderr, "morvex-analysis: failed: %s\n", failed.c_str());
  }
  return status;
}
