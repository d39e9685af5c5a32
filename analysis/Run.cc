// One run of the analysis chain.
#include "Run.h"

#include <sys/stat.h>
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

#include "ChildProcess.h"
#include "Combined.h"
#include "Console.h"
#include "EnergyTools.h"
#include "Health.h"
#include "Identity.h"
#include "IoMorvex.h"
#include "OutputFiles.h"
#include "Pseudo.h"
#include "ReaderProcess.h"
#include "RunFolder.h"
#include "StepProcess.h"
#include "Steps.h"
#include "Summary.h"
#include "SummaryJson.h"
#include "Systematics.h"

namespace analysis {

namespace {

// A library message (one source and format) is printed at most this many
// times; the rest are counted in one "... repeated" line.
constexpr int kRepeatLimit = 20;

// The files of the run so far, in the output folder while it runs.
RunFileList gFileList;

// Adds the files written since the last call to the run's file list (the
// files of a step process, which opened them in its own process).
void NoteWrittenFiles() {
  for (const std::string& path : Console().written) gFileList.Add(path);
}

void NoteOpenedFile(const std::string& path) { gFileList.Add(path); }

// The chain's console for the duration of a run; the handlers that were
// installed before come back at its end.
class ConsoleScope {
 public:
  explicit ConsoleScope(bool quiet) {
    fMessage = SetMessageHandler(nullptr);
    fFatal = SetFatalHandler(nullptr);
    Console() = ConsoleRecord();
    InstallConsole(quiet, kRepeatLimit);
    SetOpenedFileHook(NoteOpenedFile);
  }
  ~ConsoleScope() {
    FlushRepeatedMessages();
    SetOpenedFileHook(nullptr);
    SetOutputFileCallback(nullptr, nullptr);
    SetMessageHandler(fMessage);
    SetFatalHandler(fFatal);
  }
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

 private:
  MessageHandler fMessage;
  FatalHandler fFatal;
};

void FillRunInfo(const Options& o, const std::string& commandLine, RunInfo& r) {
  r.arrayName = o.arrayName;
  r.listName = o.listName;
  r.dataDir = o.dataDir;
  r.outputDir = o.outputDir;
  r.utcStart = o.utcStart;
  r.utcEnd = o.utcEnd;
  r.thetaCut = o.thetaCut > 0 ? o.thetaCut : kThetaMax[o.array];
  r.seed = o.seed;
  r.pseudo = o.Wanted(StepId::kSpectrum) ? o.pseudo : 0;
  r.jobs = 0;  // set when the spectrum step starts its workers
  r.poissonSampleSize = EnergySpectrum::PoissonSampleSize;
  r.sampler = SamplerName(o.sampler);
  r.runId = o.runId;
  r.steps = o.steps;
  r.commandLine = commandLine;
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
    c.sum.run.jobs = std::max(1, std::min(jobs, c.o.pseudo));
    if (!RunPseudoExperiments(workers, spectrum, records, error))
      throw LibraryFatal(error);
  }
  const int failed = ApplyPseudoExperiments(c.o.pseudo, spectrum, records);
  FinishSpectrum(c, spectrum, failed);
}

// Runs one step; a fatal condition in the library ends the step as FAILED
// and the run goes on with the next one.
template <typename F>
void RunStep(Context& c, StepId id, F&& step) {
  if (!c.o.Wanted(id)) return;
  const std::string name = Step(id).name;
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
  NoteWrittenFiles();
}

std::string ShardPath(const Options& o) {
  return o.outputDir + "pseudo_run" + std::to_string(o.runId) + "_" +
         std::to_string(o.shard) + "of" + std::to_string(o.shards) + ".txt";
}

// A shard's partial file must be new, or the incomplete file of a shard
// that did not finish (which this run replaces). Returns -1 to go on, else
// 2.
int CheckShardFile(const std::string& path) {
  RunIdentity id;
  std::vector<PseudoExperiment> records;
  std::string why;
  struct stat st;
  switch (ReadPartialFile(path, id, records, why)) {
    case PartialState::kComplete:
      fprintf(stderr,
              "morvex-analysis: the partial file %s exists and is complete; "
              "remove it to run the shard again\n",
              path.c_str());
      return 2;
    case PartialState::kIncomplete:
      fprintf(stderr,
              "morvex-analysis: the partial file %s %s: this run replaces "
              "it\n",
              path.c_str(), why.c_str());
      return -1;
    case PartialState::kMissing:
      if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        fprintf(stderr, "morvex-analysis: cannot read the partial file %s\n",
                path.c_str());
        return 2;
      }
      return -1;
  }
  return -1;
}

// --shard K/M: the data spectrum, then the share's pseudo-experiments into
// the partial file. No other step, no summary.
int RunShard(Context& c, std::vector<MorvexEvent>& events,
             const RunIdentity& identity, RunOutcome& out) {
  const Options& o = c.o;
  EnergySpectrum spectrum(o.array);
  bool ok = false;
  const std::string path = ShardPath(o);
  try {
    // The attenuation curve sorts the events and may set their energies, in
    // the run the shard belongs to as here; a fatal end of its fit leaves
    // the events as it does there.
    try {
      ShardEnergies(c, events);
    } catch (const LibraryFatal&) {
    }
    FlushRepeatedMessages();
    if (BuildDataSpectrum(c, spectrum, events)) {
      int first = 0, last = 0;
      Share(o.pseudo, o.shard - 1, o.shards, first, last);
      Progress progress("pseudo-experiments of the shard", last - first,
                        o.quiet);
      std::pair<Progress*, int> counter(&progress, 0);
      auto tick = [](void* a) {
        auto* p = static_cast<std::pair<Progress*, int>*>(a);
        p->first->Update(++p->second);
      };
      const std::vector<PseudoExperiment> records = RunPseudoRange(
          PseudoLoopOf(o), spectrum, first, last, tick, &counter);
      progress.Finish();
      std::string error;
      ok = ReplaceFileContents(path, PartialFileText(identity, records), error);
      if (ok) {
        out.partialFile = path;
        if (last > first)
          printf("pseudo-experiments %d .. %d of %d in %s\n", first, last - 1,
                 o.pseudo, path.c_str());
        else  // more shards than pseudo-experiments: this share is empty
          printf(
              "no pseudo-experiments of %d in this shard; %s records "
              "none\n",
              o.pseudo, path.c_str());
      } else {
        fprintf(stderr,
                "morvex-analysis: the partial file %s could not be written: "
                "%s\n",
                path.c_str(), error.c_str());
      }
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

// The inputs and the events: the hexagon archives and the weather series
// loaded once, the event list read (in a process of its own beside the
// archives when there is more than one job). Returns -1 to go on, else the
// exit status; `coverage` gets the weather-coverage problem ("" for none).
int LoadInputs(Context& c, SharedInputs& inputs,
               std::vector<MorvexEvent>& events, ReaderCounts& counts,
               std::string& coverage) {
  const Options& o = c.o;
  bool readBeside = false;
  for (const StepInfo& s : Steps())
    readBeside |= o.jobs > 1 && s.needsHexagons && o.Wanted(s.id);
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
  coverage = CheckWeatherCoverage(c, inputs);
  if (!coverage.empty() && o.weatherCorr) {
    fprintf(stderr,
            "morvex-analysis: %s: the weather corrections need the weather "
            "of every event; shorten the window with --utc-start/--utc-end\n",
            coverage.c_str());
    return 2;
  }
  if (!coverage.empty()) {
    c.sum.health.warnings.push_back(coverage);
    fprintf(stderr, "morvex-analysis: %s\n", coverage.c_str());
  }
  // Without its events the run cannot go on: a fatal condition of the
  // reader ends it (status 1), as the library does.
  if (readerProcess.Running()) {
    std::string error;
    switch (readerProcess.Collect(events, counts, error)) {
      case 0:
        return -1;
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
  return -1;
}

// Marks a step that could not run for want of its inputs.
void NotRun(Summary& sum, const StepInfo& step, const std::string& why) {
  StepRecord& s = sum.Step(step.name);
  s.run = true;
  s.status = Status::kFailed;
  s.note = "not run: " + why;
}

// The steps that need nothing of the spectrum (the weather fit, the rate
// study), in run order; those whose inputs do not cover the window are
// marked as not run.
void RunBesideSteps(Context& c, std::vector<MorvexEvent>& events,
                    const std::string& hexCoverage,
                    const std::string& coverage) {
  for (const StepInfo& s : Steps()) {
    if (!s.besideSpectrum || !c.o.Wanted(s.id)) continue;
    if (s.needsHexagons && !hexCoverage.empty()) {
      NotRun(c.sum, s, hexCoverage);
    } else if (s.needsWeatherSeries && !coverage.empty()) {
      NotRun(c.sum, s, coverage);
    } else if (s.id == StepId::kWeather) {
      RunStep(c, s.id, [&] { RunWeatherFit(c, events); });
    } else if (s.id == StepId::kRate) {
      RunStep(c, s.id, [&] { RunRateStudy(c, events); });
    }
  }
}

// The steps after the input health: the attenuation curve and the
// efficiency, then the spectrum with, beside it (with more than one job),
// the steps that need nothing of it in a process of their own.
void RunSteps(Context& c, const SharedInputs& inputs,
              std::vector<MorvexEvent>& events, const std::string& coverage,
              const std::vector<PseudoExperiment>* merged) {
  const Options& o = c.o;
  Summary& sum = c.sum;
  const std::string hexCoverage = CheckHexagonCoverage(c, inputs);
  bool needHexagons = false;
  for (const StepInfo& s : Steps())
    needHexagons |= s.needsHexagons && o.Wanted(s.id);
  if (!hexCoverage.empty() && needHexagons) {
    sum.health.warnings.push_back(hexCoverage);
    fprintf(stderr,
            "morvex-analysis: %s: the spectrum, the weather fit and the rate "
            "study are not run; shorten the window with "
            "--utc-start/--utc-end\n",
            hexCoverage.c_str());
  }
  RunStep(c, StepId::kCIC, [&] { RunAttenuationCurve(c, events); });
  RunStep(c, StepId::kEfficiency, [&] { RunEfficiency(c, events); });
  std::vector<std::string> besideNames;
  bool anyBeside = false;
  for (const StepInfo& s : Steps())
    if (s.besideSpectrum) {
      besideNames.emplace_back(s.name);
      anyBeside |= o.Wanted(s.id);
    }
  auto beside = [&] { RunBesideSteps(c, events, hexCoverage, coverage); };
  const bool runSpectrum = o.Wanted(StepId::kSpectrum) && hexCoverage.empty();
  StepProcess later;
  if (o.jobs > 1 && runSpectrum && coverage.empty() && anyBeside &&
      !later.Start(sum, besideNames, beside))
    fprintf(stderr,
            "morvex-analysis: cannot start a process for the weather fit and "
            "the rate study (%s): they run after the spectrum\n",
            strerror(errno));
  const int pseudoJobs = later.Running() ? o.jobs - 1 : o.jobs;
  if (o.Wanted(StepId::kSpectrum) && !hexCoverage.empty())
    NotRun(sum, Step(StepId::kSpectrum), hexCoverage);
  else
    RunStep(c, StepId::kSpectrum,
            [&] { RunSpectrum(c, events, merged, pseudoJobs); });
  StepResults results;
  std::string error;
  if (!later.Running()) {
    beside();
  } else if (later.Collect(results, error)) {
    ApplyResults(sum, results);
    NoteWrittenFiles();
  } else {
    fprintf(stderr,
            "morvex-analysis: %s: the weather fit and the rate study run "
            "again here\n",
            error.c_str());
    beside();
  }
  // The combined spectrum of both arrays: it builds both arrays'
  // spectra itself.
  if (o.Wanted(StepId::kCombined) && !hexCoverage.empty())
    NotRun(sum, Step(StepId::kCombined), hexCoverage);
  else
    RunStep(c, StepId::kCombined, [&] { RunCombined(c, events, o.jobs); });
  // The systematics step repeats the spectrum's data analysis under each
  // of its sources, after every other step.
  if (o.Wanted(StepId::kSystematics) && !hexCoverage.empty())
    NotRun(sum, Step(StepId::kSystematics), hexCoverage);
  else
    RunStep(c, StepId::kSystematics, [&] { RunSystematics(c, events); });
}

// The text summary (through a temporary renamed into place), then the JSON
// summary: the summaries come last.
void WriteSummaries(Options& o, Summary& sum, RunOutcome& out) {
  CollectIncompleteFiles();
  const ConsoleRecord& console = Console();
  sum.outputFiles = console.written;
  sum.health.incompleteFiles = console.incomplete;
  const std::string summaryPath =
      o.outputDir + "summary_run" + std::to_string(o.runId) + ".txt";
  char* text = nullptr;
  size_t size = 0;
  bool written = false;
  std::string error = "out of memory";
  if (FILE* f = open_memstream(&text, &size)) {
    WriteSummaryText(f, sum);
    if (fclose(f) == 0)
      written =
          ReplaceFileContents(summaryPath, std::string(text, size), error);
  }
  free(text);
  if (written) {
    sum.outputFiles.push_back(summaryPath);
    out.summaryText = summaryPath;
  } else {
    sum.health.incompleteFiles.push_back(summaryPath);
    fprintf(stderr,
            "morvex-analysis: the summary %s could not be written: %s\n",
            summaryPath.c_str(), error.c_str());
  }
  if (WriteSummaryJson(o, sum)) out.summaryJson = sum.outputFiles.back();
  if (!o.quiet) {
    printf("\n");
    WriteSummaryText(stdout, sum);
  }
  if (written)
    printf("\noutput files in %s (summary in %s)\n", o.outputDir.c_str(),
           summaryPath.c_str());
  else
    printf("\noutput files in %s (the summary was not written)\n",
           o.outputDir.c_str());
  fflush(stdout);
}

int RunInFolder(Options& o, const std::string& commandLine,
                const std::map<std::string, double>& truthValues,
                RunOutcome& out) {
  // Before any work: the partial files to merge must be this run's and hold
  // every pseudo-experiment once, and a shard's partial file must be new.
  // The library's settings first: the identity reads some of them.
  srand(o.seed);
  ApplySettings(o);
  RunIdentity identity;
  if (o.shards > 0 || !o.merge.empty())
    identity = IdentityOf(o, DataTreeDigest(o));
  std::vector<PseudoExperiment> merged;
  if (!o.merge.empty()) {
    std::string error;
    if (!ReadMergeFiles(o.merge, identity, o.pseudo, merged, error)) {
      fprintf(stderr, "morvex-analysis: --merge: %s\n", error.c_str());
      return 2;
    }
  }
  if (o.shards > 0) {
    if (const int rc = CheckShardFile(ShardPath(o)); rc >= 0) return rc;
  } else {
    // What an earlier run of this id left goes first, its summaries before
    // its tables; the list of this run's files stays until its summary is
    // written.
    RemoveStaleOutputs(o.outputDir, o.runId);
    gFileList.Open(o.outputDir, o.runId);
  }

  Summary sum;
  FillRunInfo(o, commandLine, sum.run);
  const Truth truth(truthValues, o.arrayName + ".");
  SharedInputs inputs;
  Context c{o, truth, sum, nullptr};
  std::vector<MorvexEvent> events;
  ReaderCounts counts;
  std::string coverage;
  const int rc = LoadInputs(c, inputs, events, counts, coverage);
  c.hexagons = inputs.hexagons.get();
  if (rc >= 0) {
    ReleaseSharedInputs();
    return rc;
  }
  RecordReaderCurve(c);
  if (o.shards > 0) {
    const int status = RunShard(c, events, identity, out);
    ReleaseSharedInputs();
    return status;
  }
  FillInputHealth(c, counts, inputs);
  sum.rows.push_back(CountRow("input", "selected events", counts.selected));
  if (counts.selected == 0) sum.rows.back().status = Status::kNoData;
  RunSteps(c, inputs, events, coverage, o.merge.empty() ? nullptr : &merged);
  std::vector<MorvexEvent>().swap(events);
  ReleaseSharedInputs();

  RemovePrivateScratch();
  FlushRepeatedMessages();
  NoteWrittenFiles();
  WriteSummaries(o, sum, out);
  gFileList.Finish();
  const int status = sum.ExitStatus();
  if (status != 0)
    fprintf(stderr, "morvex-analysis: failed: %s\n", FailedLine(sum).c_str());
  return status;
}

}  // namespace

RunOutcome RunChain(Options& o, const std::string& commandLine) {
  RunOutcome out;
  o.dataDir = WithSlash(o.dataDir);
  const std::map<std::string, double> truthValues =
      ReadTruth(o.dataDir + "truth.txt");
  if (const int rc = PrepareFolders(o, truthValues); rc >= 0) {
    out.status = rc;
    return out;
  }
  // One run per output folder at a time; the shards of one run share it.
  FolderLock lock;
  std::string error;
  if (!lock.Acquire(o.outputDir, o.shards == 0, o.waitForFolder, error)) {
    fprintf(stderr, "morvex-analysis: %s\n", error.c_str());
    RemovePrivateScratch();
    out.status = 2;
    return out;
  }
  ConsoleScope console(o.quiet);
  out.status = RunInFolder(o, commandLine, truthValues, out);
  // A run that ended early wrote nothing of its own: no list stays.
  gFileList.Finish();
  RemovePrivateScratch();
  return out;
}

}  // namespace analysis
