// The systematics step: its options and their refusals, and its table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Options.h"
#include "Systematics.h"
#include "TestSupport.h"

namespace analysis {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Checks the systematics step from its two ends without running it: the options that request it,
// and the text made from finished results. The options tests go through Parse, which keeps the
// return code and the error text; -1 means accepted and 2 refused. The table tests fill a Summary
// by hand and search the output of SystematicsTableText and WriteSummaryText for exact pieces, so
// a change of spacing or column order there fails them.
int Parse(const std::vector<std::string>& args, Options& o, std::string& err) {
  std::ostringstream out, errs;
  const int rc = ParseArguments(args, o, out, errs);
  err = errs.str();
  return rc;
}

TEST(SystematicsOptions, TheStepNeedsTheSpectrumAndASourceWithASize) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* text;
  };
  const std::vector<std::string> base = {"-d", "x", "--steps"};
  // A source is either a size above zero or an objective, so "poisson" alone is enough. The bad
  // values are refused even where the case does not ask for the step. An energy scale of 1 is
  // already too large, while the next test accepts an attenuation of 1.
  const Case cases[] = {
      // Off by default: sizes alone run nothing.
      {{"--steps", "spectrum", "--syst-energy-scale", "0.1"}, -1, ""},
      {{"--steps", "spectrum,systematics"}, 2, "has no source"},
      {{"--steps", "systematics", "--syst-exposure", "0.1"},
       2,
       "needs the spectrum step"},
      {{"--steps", "spectrum,systematics", "--syst-energy-scale", "0.14"},
       -1,
       ""},
      {{"--steps", "spectrum,systematics", "--syst-objective", "poisson"},
       -1,
       ""},
      {{"--syst-energy-scale", "-0.1"}, 2, "--syst-energy-scale"},
      {{"--syst-energy-scale", "1"}, 2, "--syst-energy-scale"},
      {{"--syst-attenuation", "-1"}, 2, "--syst-attenuation"},
      {{"--syst-objective", "bin-average"}, 2, "--syst-objective"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-d", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    Options o;
    std::string err;
    EXPECT_EQ(Parse(args, o, err), c.rc) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

TEST(SystematicsOptions, SizesFromTheConfigurationFile) {
  TempDir dir;
  WriteFile(dir / "cfg.toml",
            "steps = \"cic,efficiency,spectrum,systematics\"\n"
            "syst-energy-scale = 0.14\nsyst-attenuation = 1\n"
            "syst-objective = \"bin-centre,poisson\"\n");
  Options o;
  std::string err;
  // The sizes are merged option by option: the exposure comes from the command line, the others
  // from the file, and the efficiency, named in neither, stays 0.
  ASSERT_EQ(Parse({"-d", "x", "--config", dir / "cfg.toml", "--syst-exposure",
                   "0.05"},
                  o, err),
            -1)
      << err;
  EXPECT_TRUE(o.Wanted(StepId::kSystematics));
  EXPECT_DOUBLE_EQ(o.systEnergyScale, 0.14);
  EXPECT_DOUBLE_EQ(o.systAttenuation, 1.);
  EXPECT_DOUBLE_EQ(o.systEfficiency, 0.);
  EXPECT_DOUBLE_EQ(o.systExposure, 0.05);
  EXPECT_EQ(o.systObjective,
            (std::vector<std::string>{"bin-centre", "poisson"}));
}

// Every data line has the columns the header names: the moves of the
// sources that ran (one for a one-sided source), none for the others.
TEST(SystematicsTable, ColumnsFollowTheSourcesThatRan) {
  Summary s;
  s.run.runId = 4;
  s.run.arrayName = "infill";
  SystematicsRecord& r = s.systematics;
  r.run = true;
  // Position i in keys, names, energies, nominal, the totals and the inner vectors of the shifts
  // belongs to the same quantity; here 0 is J0 and 1 the flux.
  r.keys = {"unfolded.p0", "flux.b01"};
  r.names = {"unfolded spectrum J0", "unfolded flux at 0.355 EeV"};
  r.energies = {0., 0.355};
  r.nominal = {0.5, 20.};
  SystematicSourceRecord scale;
  scale.name = "energy scale";
  scale.size = 0.1;
  scale.unit = "relative";
  scale.run = true;
  scale.moves = 1;
  // The outer index is the move and the inner one the quantity: the single upward move shifts J0
  // by 0.01 and the flux by 3.
  scale.shiftUp = {{0.01, 3.}};
  scale.shiftDown = {{-0.02, -2.}};
  // The copy keeps run and size, so just the name, the unit and the moves need changing. Two moves
  // give the numbered columns efficiency_1 and efficiency_2.
  SystematicSourceRecord eff = scale;
  eff.name = "efficiency";
  eff.unit = "sigma";
  eff.moves = 2;
  eff.shiftUp = {{0.001, 0.1}, {0.002, 0.2}};
  eff.shiftDown = {{-0.001, -0.1}, {-0.002, -0.2}};
  SystematicSourceRecord objective;
  objective.name = "objective poisson";
  objective.run = true;
  objective.moves = 1;
  // A one-sided source gets a "+" column alone, so shiftDown stays empty.
  objective.oneSided = true;
  objective.shiftUp = {{0.004, -1.}};
  SystematicSourceRecord notRun;
  notRun.name = "attenuation curve";
  notRun.note = "the energies come from the built-in attenuation curve";
  // Sources are numbered from 1 in this order, the one that did not run included: it is source 2
  // in the header but has no column.
  r.sources = {scale, notRun, eff, objective};
  // Set by hand and not derived from the shifts above, which shows that the table prints the
  // stored totals.
  r.totalUp = {0.1, 3.};
  r.totalDown = {0.2, 2.};

  const std::string text = SystematicsTableText(s);
  EXPECT_NE(text.find("run 4, array infill"), std::string::npos) << text;
  EXPECT_NE(text.find("# source 2: attenuation curve: not run: the energies"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# columns: key energy_EeV nominal energy_scale+ "
                      "energy_scale- efficiency_1+ efficiency_1- "
                      "efficiency_2+ efficiency_2- objective_poisson+ total+ "
                      "total-\n"),
            std::string::npos)
      << text;
  // After key, energy and nominal come 3 and -2 for the scale, two pairs for the efficiency, -1
  // for the objective, then the totals 3 and 2. The leading newline ties the match to the start of
  // a line.
  EXPECT_NE(text.find("\nflux.b01  0.355  20  3  -2  0.1  -0.1  0.2  -0.2  -1  "
                      "3  2\n"),
            std::string::npos)
      << text;
}

// The text summary has the systematic column only when a row has a
// systematic uncertainty: without the step the table is as it always was.
TEST(SystematicsTable, TheSummaryColumnOnlyWithTheStep) {
  // WriteSummaryText needs a FILE*, so the text is caught in memory. buf and size are reliable
  // only after fclose, and the buffer is the caller's to free once copied.
  auto text = [](const Summary& s) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    WriteSummaryText(f, s);
    fclose(f);
    std::string t(buf, size);
    free(buf);
    return t;
  };
  Summary s;
  s.rows.push_back(
      ValueRow("spectrum", "unfolded spectrum gamma1", 3.1, 0.05, "1"));
  s.rows.push_back(CountRow("input", "selected events", 7));
  const std::string without = text(s);
  EXPECT_EQ(without.find("systematic"), std::string::npos) << without;
  EXPECT_NE(without.find(std::string(118, '-') + "\n"), std::string::npos);

  // One flagged row brings in the column for the whole table; rows without the flag show a dash
  // there.
  s.rows[0].hasSystematic = true;
  s.rows[0].systUp = 0.12;
  s.rows[0].systDown = 0.04;
  const std::string with = text(s);
  EXPECT_NE(with.find("uncertainty          systematic"), std::string::npos)
      << with;
  // systDown is stored as a positive size, and the minus sign is added in printing.
  EXPECT_NE(with.find("0.05         +0.12/-0.04"), std::string::npos) << with;
  // The count row has none.
  EXPECT_NE(with.find("7            -                   -"), std::string::npos)
      << with;
}

}  // namespace
}  // namespace analysis
