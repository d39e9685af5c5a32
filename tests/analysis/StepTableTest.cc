// The step table of the chain and the option checks that read it.
#include "StepTable.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Options.h"

namespace analysis {
namespace {

TEST(StepTable, NamesInRunOrderAndEachFoundByItsName) {
  const std::vector<std::string> expected = {
      "cic",  "efficiency", "spectrum",   "weather",
      "rate", "combined",   "systematics"};
  EXPECT_EQ(StepNames(), expected);
  for (size_t k = 0; k < Steps().size(); ++k) {
    const StepInfo& s = Steps()[k];
    EXPECT_EQ(static_cast<size_t>(s.id), k) << s.name;
    StepId id{};
    ASSERT_TRUE(StepByName(s.name, id));
    EXPECT_EQ(id, s.id);
    EXPECT_EQ(&Step(id), &s);
  }
  StepId id{};
  EXPECT_FALSE(StepByName("c", id));  // no dispatch by first letters
  EXPECT_FALSE(StepByName("weath", id));
  EXPECT_FALSE(StepByName("", id));
}

TEST(StepTable, InputsAndZenithCut) {
  struct Case {
    StepId id;
    bool hexagons, weather, cut, beside;
  };
  const Case cases[] = {
      {StepId::kCIC, false, false, false, false},
      {StepId::kEfficiency, false, false, true, false},
      {StepId::kSpectrum, true, false, true, false},
      {StepId::kWeather, true, true, false, true},
      {StepId::kRate, true, true, false, true},
      {StepId::kCombined, true, false, true, false},
      {StepId::kSystematics, true, false, true, false},
  };
  for (const Case& c : cases) {
    const StepInfo& s = Step(c.id);
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.needsHexagons, c.hexagons);
    EXPECT_EQ(s.needsWeatherSeries, c.weather);
    EXPECT_EQ(s.honoursZenithCut, c.cut);
    EXPECT_EQ(s.besideSpectrum, c.beside);
    // A step runs after the steps it uses, and none beside the spectrum
    // uses anything.
    for (StepId used : s.uses) EXPECT_LT(used, s.id);
    if (s.besideSpectrum) {
      EXPECT_TRUE(s.uses.empty());
    }
  }
  EXPECT_EQ(Step(StepId::kSpectrum).uses, std::vector<StepId>{StepId::kCIC});
}

// A zenith cut below the array's largest angle is refused exactly when a
// step that cannot honour it is requested.
TEST(StepTable, ZenithCutRefusedForTheStepsThatBinTheWholeRange) {
  struct Case {
    const char* steps;
    bool refused;
    const char* named;
  };
  const Case cases[] = {
      {"efficiency,spectrum", false, ""},
      {"spectrum", false, ""},
      {"cic,spectrum", true, "step(s) cic,"},
      {"efficiency,weather,rate", true, "step(s) weather, rate,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Options o;
    std::ostringstream out, err;
    const int rc = ParseArguments(
        {"--data", "/nonexistent", "--theta-cut", "40", "--steps", c.steps}, o,
        out, err);
    EXPECT_EQ(rc, c.refused ? 2 : -1);
    if (c.refused) {
      EXPECT_NE(err.str().find(c.named), std::string::npos) << err.str();
      EXPECT_NE(err.str().find("efficiency and spectrum"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace analysis
