// The configuration of a run: the options' validation, the configuration
// file and --write-config.
#include "Options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "TestSupport.h"

namespace analysis {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Runs argument lists through ParseArguments and checks the return code, the filled Options and
// the text of both streams. Parse gathers these in one Parsed value, so a test can hold the
// results of several calls side by side. The tests tell three codes apart: -1 when the options are
// accepted and a run can follow, 0 when the request is already served (--help, --write-config),
// and 2 for a refusal explained in err. Tests that need a configuration file write it into a
// TempDir.
struct Parsed {
  int rc;
  Options o;
  std::string out, err;
};

// Options are built anew for each call, so no value carries over from an earlier one. The stream
// texts are copied because the streams end with the call.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream out, err;
  p.rc = ParseArguments(args, p.o, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(Options, RefusesBadValuesWithTheOptionNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // Apart from the first case, all pass "-d x", so that the missing --data cannot be the reason
  // for the refusal. "--shard 1/2" is well formed; it fails in its case because the requested
  // steps leave out the spectrum.
  const Case cases[] = {
      {{}, "--data is required"},
      {{"-d", "x", "--array", "middle"}, "--array"},
      {{"-d", "x", "--steps", "cic,everything"}, "--steps"},
      {{"-d", "x", "--pseudo", "0"}, "--pseudo"},
      {{"-d", "x", "--t5", "7"}, "--t5"},
      {{"-d", "x", "--jobs", "0"}, "--jobs"},
      {{"-d", "x", "--run-id", "x"}, "--run-id"},
      {{"-d", "x", "--run-id", "-1"}, "--run-id takes 0 or more, not -1"},
      {{"-d", "x", "--shard", "3/2"}, "K/M"},
      {{"-d", "x", "--shard", "1/2x"}, "K/M"},
      {{"-d", "x", "--steps", "cic", "--shard", "1/2"}, "spectrum step"},
      {{"-d", "x", "--theta-cut", "70"}, "outside 0 .. 60"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.rc, 2);
    EXPECT_NE(p.err.find(c.text), std::string::npos) << p.err;
  }
}

TEST(Options, ResolvesTheDefaultsOfEachArray) {
  const Parsed reg = Parse({"-d", "x"});
  // The fields below mean something only after an accepted parse, hence ASSERT and not EXPECT.
  ASSERT_EQ(reg.rc, -1) << reg.err;
  EXPECT_EQ(reg.o.array, kRegular);
  EXPECT_EQ(reg.o.listName, "events_regular");
  EXPECT_EQ(reg.o.cicMinSize, 12.);
  EXPECT_EQ(reg.o.weatherEMin, 1.5);
  EXPECT_EQ(reg.o.rateEMin, 1.5);
  EXPECT_GE(reg.o.jobs, 1);
  EXPECT_EQ(reg.o.steps.size(), 5u);
  // Setting one threshold leaves the other alone: rateEMin takes 0.3 from the command line while
  // weatherEMin keeps the infill default of 0.15.
  const Parsed inf = Parse({"-d", "x", "-a", "infill", "--rate-emin", "0.3"});
  ASSERT_EQ(inf.rc, -1) << inf.err;
  EXPECT_EQ(inf.o.array, kInfill);
  EXPECT_EQ(inf.o.listName, "events_infill");
  EXPECT_EQ(inf.o.weatherEMin, 0.15);
  EXPECT_EQ(inf.o.rateEMin, 0.3);
  const Parsed shard = Parse({"-d", "x", "--shard", "2/5"});
  ASSERT_EQ(shard.rc, -1);
  EXPECT_EQ(shard.o.shard, 2);
  EXPECT_EQ(shard.o.shards, 5);
  EXPECT_TRUE(shard.o.Wanted(StepId::kSpectrum));
}

TEST(Options, ConfigurationFileErrorsNameTheFileTheLineAndTheKey) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"seed = 3\npsuedo = 100\n", "cfg.toml:2: unknown key 'psuedo'"},
      {"# a comment\n\nseed = 3\npseudo = 0\n", "cfg.toml:4: key 'pseudo'"},
      {"seed\n", "cfg.toml:1: key 'seed' has no value"},
      {"shard = \"1/2\"\n", "cfg.toml:1: unknown key 'shard' (not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "cfg.toml", c.text);
    const Parsed p = Parse({"-d", "x", "--config", dir / "cfg.toml"});
    EXPECT_EQ(p.rc, 2);
    // The folder is put in front of the expected text, so the message has to give the file's full
    // path and not just its name.
    EXPECT_NE(p.err.find(dir / c.expected), std::string::npos) << p.err;
  }
  const Parsed missing = Parse({"-d", "x", "--config", dir / "none.toml"});
  EXPECT_EQ(missing.rc, 2);
  EXPECT_NE(missing.err.find("none.toml is not readable"), std::string::npos)
      << missing.err;
  // The command line overrides the file, and a value refused on the
  // command line is not blamed on the file.
  WriteFile(dir / "cfg.toml", "seed = 3\npseudo = 7\n");
  // seed comes from the file alone and stays 3; pseudo is 7 in the file and 9 on the command line,
  // and 9 wins.
  const Parsed over =
      Parse({"-d", "x", "--config", dir / "cfg.toml", "--pseudo", "9"});
  ASSERT_EQ(over.rc, -1) << over.err;
  EXPECT_EQ(over.o.seed, 3u);
  EXPECT_EQ(over.o.pseudo, 9);
  // The file's own pseudo of 7 is valid, so the refusal can come only from the 0 on the command
  // line, and the message must not carry a file position.
  const Parsed bad =
      Parse({"-d", "x", "--config", dir / "cfg.toml", "--pseudo", "0"});
  EXPECT_EQ(bad.rc, 2);
  EXPECT_EQ(bad.err.find("cfg.toml:"), std::string::npos) << bad.err;
  // A key spelt with underscores names the same option as with dashes.
  WriteFile(dir / "cfg.toml", "theta_cut = 60\nrun-id = 4\n");
  const Parsed underscore = Parse({"-d", "x", "--config", dir / "cfg.toml"});
  ASSERT_EQ(underscore.rc, -1) << underscore.err;
  // 60 is the upper end of the range 0 .. 60 and is still accepted.
  EXPECT_EQ(underscore.o.thetaCut, 60.);
  EXPECT_EQ(underscore.o.runId, 4);
}

TEST(Options, WriteConfigWritesAbsolutePathsAndDashIsStandardOutput) {
  TempDir dir;
  std::vector<char> cwd(4096);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  // The relative paths below are resolved against the working directory, so it has to be the
  // temporary folder while both parses run.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const Parsed p = Parse({"-d", "./data", "-o", "out", "--seed", "5",
                          "--write-config", "run.toml"});
  const Parsed dash = Parse({"-d", "data", "--write-config", "-"});
  // Restored before the results are checked: a failing ASSERT leaves the test at once and would
  // keep later tests of this process in the temporary folder.
  ASSERT_EQ(chdir(cwd.data()), 0);
  ASSERT_EQ(p.rc, 0) << p.err;
  const std::string text = ReadFile(dir / "run.toml");
  // "./data" loses its "./" when it is made absolute; dir.path() already ends in a slash.
  EXPECT_NE(text.find("data=\"" + dir.path() + "data\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("output=\"" + dir.path() + "out\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("seed=5"), std::string::npos) << text;
  EXPECT_FALSE(testsupport::FileExists(dir / "-"));
  ASSERT_EQ(dash.rc, 0) << dash.err;
  EXPECT_NE(dash.out.find("data=\"" + dir.path() + "data\""), std::string::npos)
      << dash.out;
  // The file reads back to the same options.
  const Parsed back = Parse({"--config", dir / "run.toml"});
  ASSERT_EQ(back.rc, -1) << back.err;
  EXPECT_EQ(back.o.dataDir, dir.path() + "data");
  EXPECT_EQ(back.o.seed, 5u);
}

TEST(Options, HelpNamesTheConfigurationFile) {
  // Help is served without --data, although an empty argument list is refused for lacking it.
  const Parsed p = Parse({"--help"});
  EXPECT_EQ(p.rc, 0);
  EXPECT_NE(p.out.find("--config FILE"), std::string::npos) << p.out;
}

}  // namespace
}  // namespace analysis
