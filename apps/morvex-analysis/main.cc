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
// had no data, or an output file is incomplete (the summary is still
// written); 1 when the event list could not be read.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Console.h"
#include "EnergyTools.h"
#include "Health.h"
#include "IoMorvex.h"
#include "Options.h"
#include "Pseudo.h"
#include "ReaderProcess.h"
#include "StepProcess.h"
#include "Steps.h"
#include "Summary.h"
#include "SummaryJson.h"

using namespace analysis;

namespace {

// An identical library message is printed at most this many times; the
// rest are counted in one "... repeated" line.
constexpr int kRepeatLimit = 20;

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
  r.jobs = std::min(o.jobs, std::max(1, o.pseudo));
  r.poissonSampleSize = EnergySpectrum::PoissonSampleSize;
  r.sampler = SamplerName(o.sampler);
  r.runId = o.runId;
  r.steps = o.steps;
  for (int i = 0; i < argc; ++i) {
    if (i) r.commandLine += ' ';
    r.commandLine += argv[i];
  }
}

// The spectrum step: the data, the pseudo-experiments (run here in `jobs`
// worker processes, or read from the partial files of --merge), the final
// estimate.
void RunSpectrum(Context& c, std::vector<MorvexEvent>& events,
                 const std::vector<PseudoExperiment>* merged, int jobs) {
  EnergySpectrum spectrum(c.o.array);
  if (!BuildDataSpectrum(c, spectrum, events)) return;
  std::vector<PseudoExperiment> records;
  if (merged) {
    records = *merged;
  } else {
    std::string error;
    Options workers = c.o;
    workers.jobs = jobs;
    if (!RunPseudoExperiments(workers, spectrum, records, error))
      throw LibraryFatal(error);
  }
  const int failed = ApplyPseudoExperiments(c.o, spectrum, records);
  FinishSpectrum(c, spectrum, failed);
}

// Runs one step; a fatal condition in the library ends the step as FAILED
// and the run goes on with the next one.
template <typename F>
void RunStep(Context& c, const char* name, F&& step) {
  if (!c.o.Wanted(name)) return;
  try {
    step();
  } catch (const LibraryFatal& e) {
    StepRecord& s = c.sum.Step(name);
    s.run = true;
    s.status = Status::kFailed;
    s.note = e.what();
    for (Row& r : c.sum.rows)
      if (r.step == name) r.status = Status::kFailed;
  }
  FlushRepeatedMessages();
  FlushConsole();
}

// A shard's partial file, created before any work: removed again unless the
// shard wrote it completely, so that a later run can make it.
struct PartialFileGuard {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~PartialFileGuard() {
    if (fd >= 0) close(fd);
    if (!keep && !path.empty()) unlink(path.c_str());
  }
};

// --shard K/M: the data spectrum, then the share's pseudo-experiments into
// the partial file (already created). No other step, no summary.
int RunShard(Context& c, std::vector<MorvexEvent>& events,
             PartialFileGuard& file) {
  const Options& o = c.o;
  EnergySpectrum spectrum(o.array);
  bool ok = false;
  try {
    if (BuildDataSpectrum(c, spectrum, events)) {
      int first = 0, last = 0;
      Share(o.pseudo, o.shard - 1, o.shards, first, last);
      Progress progress("pseudo-experiments of the shard",
                        o.quiet ? 0 : last - first);
      std::pair<Progress*, int> counter(&progress, 0);
      auto tick = [](void* a) {
        auto* p = static_cast<std::pair<Progress*, int>*>(a);
        p->first->Update(++p->second);
      };
      std::vector<PseudoExperiment> records =
          RunPseudoRange(o, spectrum, first, last, tick, &counter);
      progress.Finish();
      ok = WritePartialFile(file.fd, file.path, o.scratchDir, records);
      file.fd = -1;  // closed by WritePartialFile
      file.keep = ok;
      if (ok)
        printf("pseudo-experiments %d .. %d of %d in %s\n", first, last - 1,
               o.pseudo, file.path.c_str());
    } else {
      fprintf(stderr, "morvex-analysis: shard %d/%d: %s\n", o.shard, o.shards,
              c.sum.Step("spectrum").note.c_str());
    }
  } catch (const LibraryFatal& e) {
    fprintf(stderr, "morvex-analysis: shard %d/%d: %s\n", o.shard, o.shards,
            e.what());
  }
  RemovePrivateScratch();
  return ok ? 0 : 3;
}

std::string FailedLine(const Summary& sum) {
  std::string failed;
  for (const StepRecord& st : sum.steps) {
    if (!st.run || st.status == Status::kOk) continue;
    failed += (failed.empty() ? "" : ", ") + st.name + " (" +
              StatusName(st.status) + (st.note.empty() ? "" : ": ") + st.note +
              ")";
  }
  const std::vector<std::string>& files = sum.health.incompleteFiles;
  if (!files.empty()) {
    failed += std::string(failed.empty() ? "" : "; ") +
              std::to_string(files.size()) +
              " output file(s) not written completely:";
    for (size_t k = 0; k < files.size() && k < 3; ++k) failed += " " + files[k];
    if (files.size() > 3) failed += " ...";
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseOptions(argc, argv, o); rc >= 0) return rc;
  o.dataDir = WithSlash(o.dataDir);
  const std::map<std::string, double> truthValues =
      ReadTruth(o.dataDir + "truth.txt");
  if (const int rc = PrepareFolders(o, truthValues); rc >= 0) return rc;

  // Before any work: the partial files to merge must hold every
  // pseudo-experiment once, and a shard's partial file must be new.
  InstallConsole(o.quiet, kRepeatLimit);
  std::vector<PseudoExperiment> merged;
  if (!o.merge.empty()) {
    std::string error;
    if (!ReadPartialFiles(o.merge, o.pseudo, merged, error)) {
      fprintf(stderr, "morvex-analysis: --merge: %s\n", error.c_str());
      return 2;
    }
  }
  PartialFileGuard shardFile;
  if (o.shards > 0) {
    const std::string shardPath =
        o.outputDir + "pseudo_run" + std::to_string(o.runId) + "_" +
        std::to_string(o.shard) + "of" + std::to_string(o.shards) + ".txt";
    shardFile.fd = OpenPartialFile(shardPath);
    if (shardFile.fd < 0) {
      fprintf(stderr,
              "morvex-analysis: cannot create the partial file %s: %s\n",
              shardPath.c_str(), strerror(errno));
      return 2;
    }
    shardFile.path = shardPath;
  }

  srand(o.seed);
  ApplySettings(o);
  Summary sum;
  FillRunInfo(o, argc, argv, sum.run);
  const Truth truth(truthValues, o.arrayName + ".");

  // One load of the hexagon archives and of the weather series for the
  // reader and every step. With more than one job the event list is read
  // in a process of its own while the archives load here (the reader needs
  // the weather series, so that comes first).
  SharedInputs inputs;
  const bool readBeside =
      o.jobs > 1 &&
      (o.Wanted("spectrum") || o.Wanted("weather") || o.Wanted("rate"));
  ReaderProcess readerProcess;
  try {
    if (readBeside) {
      LoadSharedWeather(inputs);
      if (!readerProcess.Start(o.listName, o.thetaCut))
        fprintf(stderr,
                "morvex-analysis: cannot start a process for the event list "
                "(%s): it is read after the hexagon archives\n",
                strerror(errno));
      LoadSharedHexagons(o, inputs);
    } else {
      LoadSharedInputs(o, inputs);
    }
  } catch (const LibraryFatal& e) {
    fprintf(stderr, "morvex-analysis: the inputs could not be loaded: %s\n",
            e.what());
    return 1;
  }
  Context c{o, truth, sum, inputs.hexagons.get()};
  const std::string coverage = CheckWeatherCoverage(c, inputs);
  if (!coverage.empty() && o.weatherCorr) {
    fprintf(stderr,
            "morvex-analysis: %s: the weather corrections need the weather "
            "of every event; shorten the window with --utc-start/--utc-end\n",
            coverage.c_str());
    return 2;
  }
  if (!coverage.empty()) {
    sum.health.warnings.push_back(coverage);
    fprintf(stderr, "morvex-analysis: %s\n", coverage.c_str());
  }

  // Without its events the run cannot go on: a fatal condition of the
  // reader ends it (status 1), as the library does.
  std::vector<MorvexEvent> events;
  ReaderCounts counts;
  bool haveEvents = false;
  if (readerProcess.Running()) {
    std::string error;
    switch (readerProcess.Collect(events, counts, error)) {
      case 0:
        haveEvents = true;
        break;
      case 1:
        fprintf(stderr,
                "morvex-analysis: the event list could not be read: %s\n",
                error.c_str());
        return 1;
      default:
        fprintf(stderr,
                "morvex-analysis: %s: the event list is read again here\n",
                error.c_str());
        break;
    }
  }
  if (!haveEvents) {
    try {
      IoMorvex reader(o.listName, o.thetaCut);
      counts = CountsOf(reader);
      events.swap(reader._Events);
    } catch (const LibraryFatal& e) {
      fprintf(stderr, "morvex-analysis: the event list could not be read: %s\n",
              e.what());
      return 1;
    }
    FlushRepeatedMessages();
  }
  if (o.shards > 0) return RunShard(c, events, shardFile);

  FillInputHealth(c, counts, inputs);
  sum.rows.push_back(CountRow("input", "selected events", counts.selected));
  if (counts.selected == 0) sum.rows.back().status = Status::kNoData;
  // The spectrum's exposure, the weather fit's and the rate study's active
  // area need the hexagon archives of the whole window: beyond them the
  // first or last sample would stand for all that time.
  const std::string hexCoverage = CheckHexagonCoverage(c, inputs);
  auto notRun = [&](const char* step, const std::string& why) {
    StepRecord& s = sum.Step(step);
    s.run = true;
    s.status = Status::kFailed;
    s.note = "not run: " + why;
  };
  if (!hexCoverage.empty() &&
      (o.Wanted("spectrum") || o.Wanted("weather") || o.Wanted("rate"))) {
    sum.health.warnings.push_back(hexCoverage);
    fprintf(stderr,
            "morvex-analysis: %s: the spectrum, the weather fit and the rate "
            "study are not run; shorten the window with "
            "--utc-start/--utc-end\n",
            hexCoverage.c_str());
  }
  RunStep(c, "cic", [&] { RunAttenuationCurve(c, events); });
  RunStep(c, "efficiency", [&] { RunEfficiency(c, events); });
  // The weather fit and the rate study need the weather of every hour.
  const std::vector<std::string> laterNames = {"weather", "rate"};
  auto laterSteps = [&] {
    for (const std::string& name : laterNames) {
      const char* step = name.c_str();
      if (!o.Wanted(step)) continue;
      if (!coverage.empty() || !hexCoverage.empty()) {
        notRun(step, !hexCoverage.empty() ? hexCoverage : coverage);
        continue;
      }
      if (step[0] == 'w')
        RunStep(c, step, [&] { RunWeatherFit(c, events); });
      else
        RunStep(c, step, [&] { RunRateStudy(c, events); });
    }
  };
  // Neither needs anything of the spectrum step (which leaves the events as
  // they are): with more than one job they run in a process of their own
  // beside it, which takes one of the jobs from the pseudo-experiments.
  const bool runSpectrum = o.Wanted("spectrum") && hexCoverage.empty();
  const bool besides = o.jobs > 1 && runSpectrum && coverage.empty() &&
                       (o.Wanted("weather") || o.Wanted("rate"));
  StepProcess later;
  if (besides && !later.Start(sum, laterNames, laterSteps))
    fprintf(stderr,
            "morvex-analysis: cannot start a process for the weather fit and "
            "the rate study (%s): they run after the spectrum\n",
            strerror(errno));
  const int pseudoJobs = later.Running() ? o.jobs - 1 : o.jobs;
  if (o.Wanted("spectrum") && !hexCoverage.empty())
    notRun("spectrum", hexCoverage);
  else
    RunStep(c, "spectrum", [&] {
      RunSpectrum(c, events, o.merge.empty() ? nullptr : &merged, pseudoJobs);
    });
  StepResults laterResults;
  std::string laterError;
  if (!later.Running()) {
    laterSteps();
  } else if (later.Collect(laterResults, laterError)) {
    ApplyResults(sum, laterResults);
  } else {
    fprintf(stderr,
            "morvex-analysis: %s: the weather fit and the rate study run "
            "again here\n",
            laterError.c_str());
    laterSteps();
  }
  std::vector<MorvexEvent>().swap(events);
  ReleaseSharedInputs();

  RemovePrivateScratch();
  FlushRepeatedMessages();
  const ConsoleRecord& console = Console();
  sum.outputFiles = console.written;
  sum.health.incompleteFiles = console.incomplete;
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
  } else {
    sum.health.incompleteFiles.push_back(summaryPath);
    fprintf(stderr, "morvex-analysis: the summary %s could not be written\n",
            summaryPath.c_str());
  }
  WriteSummaryJson(o, sum);
  if (!o.quiet) {
    printf("\n");
    WriteSummaryText(stdout, sum);
  }
  printf("\noutput files in %s (summary in %s)\n", o.outputDir.c_str(),
         written ? summaryPath.c_str() : "none: not written");
  fflush(stdout);
  const int status = sum.ExitStatus();
  if (status != 0)
    fprintf(stderr, "morvex-analysis: failed: %s\n", FailedLine(sum).c_str());
  return status;
}
