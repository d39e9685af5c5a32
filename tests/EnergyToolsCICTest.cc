// Attenuation-curve builder (CICMaker::Run) and its output files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "EnergyTools.h"
#include "TestSupport.h"

namespace {

using morvex::kPi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double ThetaOfCos2(double cos2) {
  return std::acos(std::sqrt(cos2)) * 180. / kPi;
}
double Cos2OfTheta(double theta) {
  const double c = std::cos(theta * kPi / 180.);
  return c * c;
}

// An event at cos^2(theta) = cos2 whose weather-corrected size (the size a
// CICMaker(kRegular, true, false) uses) is `size`. The other sizes are set
// far off, so that a maker reading the wrong one gives other bins.
MorvexEvent MakeEvent(double cos2, double size, double error) {
  MorvexEvent e;
  e._Theta = ThetaOfCos2(cos2);
  e._S1000 = 1e6 - size;
  e._S1000W = size;
  e._S1000G = 2e6 + size;
  e._S1000WG = -1.;
  e._ErrS1000 = error;
  e._SortKey = 3;
  return e;
}

using CICMakerTest = ::testing::Test;

// Hand-made sample for a regular-array maker with N = 9 (1.3 N = 11.7, so
// the 12 most inclined events set the width). The most vertical of those
// sits at cos^2 = 0.42, hence w = 0.42 - cos^2(60 deg) = 0.17 and
// trunc(0.75 / 0.17) = 4 entries: bins 1 [0.83, 1], 2 [0.66, 0.83),
// 3 [0.49, 0.66). `bin1` fills bin 1 (sizes with their uncertainties).
struct BinContent {
  std::vector<double> sizes, errors;
};

constexpr unsigned kSmallCut = 9;
constexpr double kMinSize = 5.;

std::vector<MorvexEvent> HandMadeSample(const BinContent& bin1) {
  std::vector<MorvexEvent> events;
  const double tiny = 1e-3;  // far below the gaps of 10 VEM between sizes
  const size_t nb1 = bin1.sizes.size();
  for (size_t k = 0; k < nb1; ++k) {
    events.push_back(MakeEvent(
        0.985 - 0.14 * static_cast<double>(k) / static_cast<double>(nb1),
        bin1.sizes[k], bin1.errors[k]));
  }
  for (int k = 0; k < 11; ++k) {  // bin 2: 15, 25, ..., 115
    events.push_back(MakeEvent(0.815 - 0.013 * k, 15. + 10. * k, tiny));
  }
  for (int k = 0; k < 9; ++k) {  // bin 3: exactly N events
    events.push_back(MakeEvent(0.645 - 0.015 * k, 20. + 10. * k, tiny));
  }
  events.push_back(MakeEvent(0.42, 30., tiny));  // sets the width
  // Beyond the last bin. The first has exactly the minimum size, which
  // passes: left out, it would move the width.
  events.push_back(MakeEvent(0.41, kMinSize, tiny));
  for (int k = 1; k < 11; ++k) {
    events.push_back(MakeEvent(0.41 - 0.014 * k, 40. + k, tiny));
  }
  // Events that must not be selected: below the minimum size, and a size
  // that is not a number. Counted, they would move the width.
  events.push_back(MakeEvent(0.9, kMinSize - 0.5, tiny));
  events.push_back(MakeEvent(0.3, 1., tiny));
  events.push_back(MakeEvent(0.7, kNaN, tiny));
  // The caller's order must not matter.
  std::mt19937 gen(7);
  std::shuffle(events.begin(), events.end(), gen);
  return events;
}

BinContent Ladder(int n, double first) {
  BinContent b;
  for (int k = 0; k < n; ++k) {
    b.sizes.push_back(first + 10. * k);
    b.errors.push_back(1e-3);
  }
  return b;
}

// The information lines of the fit, as Run prints them.
std::string FitLines(const CICMaker& maker, bool useC) {
  std::string lines;
  char text[200];
  auto add = [&](const char* format, double value, double error) {
    snprintf(text, sizeof text, format, value, error);
    lines += std::string(" -- info - CICMaker::Run ---> ") + text + "\n";
  };
  add("S38 = (%.4f +/- %.4f) VEM", maker._S38, maker._ErrS38);
  add("A = (%.4f +/- %.4f)", maker._A, maker._ErrA);
  add("B = (%.4f +/- %.4f)", maker._B, maker._ErrB);
  if (useC) add("C = (%.4f +/- %.4f)", maker._C, maker._ErrC);
  return lines;
}

// Runs a regular-array maker with N = 9 on the sample, output captured.
struct SmallRun {
  explicit SmallRun(const std::vector<MorvexEvent>& sample)
      : maker(kRegular, true, false) {
    events = sample;
    maker._NCut = kSmallCut;
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    maker.Run(events, kMinSize);
    out = testsupport::CapturedStdout();
    err = testsupport::CapturedStderr();
  }
  CICMaker maker;
  std::vector<MorvexEvent> events;
  std::string out, err;
};

TEST_F(CICMakerTest, ConstructorSetsTheBuilderFields) {
  CICMaker regular(kRegular, true, false);
  EXPECT_EQ(regular._NCut, 400u);
  EXPECT_TRUE(regular._UseWeather);
  EXPECT_FALSE(regular._UseGMF);
  EXPECT_NEAR(regular._CosTheta2Max, 0.25, 1e-15);
  CICMaker infill(kInfill, false, true);
  EXPECT_NEAR(infill._CosTheta2Max, Cos2OfTheta(55.), 1e-15);
  EXPECT_EQ(infill._C, 0.);
}

TEST_F(CICMakerTest, HandMadeBinsGiveTheCutsAndUncertaintiesOfTheRanks) {
  // Bin 1: 14 sizes 10..140. The first candidate S5 = 60 counts
  // 8 + 1/2 < 9, the second S4 = 50 counts 9 + 1/2 and is the cut.
  // r = 5, q = 3: uncertainty (S8 - S2) / 2 = (90 - 30) / 2.
  // Bin 2: 11 sizes 15..115; cut S1 = 25; r - q = -1 < 0: S5 - S0 = 65 - 15.
  // Bin 3: exactly N events: no candidate qualifies.
  SmallRun run(HandMadeSample(Ladder(14, 10.)));
  const double w = Cos2OfTheta(ThetaOfCos2(0.42)) - run.maker._CosTheta2Max;
  EXPECT_NEAR(run.maker._BinWidth, 0.17, 1e-12);
  EXPECT_DOUBLE_EQ(run.maker._BinWidth, w);
  ASSERT_EQ(run.maker._NBins, 4u);
  ASSERT_EQ(CICMaker::_CosTheta2.size(), 4u);
  ASSERT_EQ(CICMaker::_CIC.size(), 4u);
  ASSERT_EQ(CICMaker::_ErrCIC.size(), 4u);

  const double cic[] = {50., 50., 25., 0.};
  const double err[] = {30., 30., 50., 0.};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(CICMaker::_CosTheta2[i], 1. - (i - 0.5) * w);
    EXPECT_EQ(CICMaker::_CIC[i], cic[i]);
    EXPECT_EQ(CICMaker::_ErrCIC[i], err[i]);
  }
  // Entry 0 lies above the vertical and repeats bin 1.
  EXPECT_GT(CICMaker::_CosTheta2[0], 1.);

  char line[200];
  snprintf(line, sizeof line,
           " -- WARNING - CICMaker::Run ---> problem in the bin #3 %lf 9 9\n",
           CICMaker::_CosTheta2[3]);
  EXPECT_EQ(run.err, line);
  EXPECT_EQ(run.out,
            FitLines(run.maker, false));  // no line for c: UseC is false
}

TEST_F(CICMakerTest, CallersVectorComesBackInZenithOrderWithKeyZero) {
  std::vector<MorvexEvent> sample = HandMadeSample(Ladder(14, 10.));
  // An angle that is not a number has no place in the order: it is moved
  // behind the others and not used.
  MorvexEvent noAngle = MakeEvent(0.5, 70., 1.);
  noAngle._Theta = kNaN;
  noAngle._Id = 99;
  sample.insert(sample.begin() + 5, noAngle);
  SmallRun run(sample);
  ASSERT_EQ(run.events.size(), sample.size());
  for (size_t k = 0; k < run.events.size(); ++k)
    EXPECT_EQ(run.events[k]._SortKey, 0);
  EXPECT_TRUE(std::is_sorted(run.events.begin(), run.events.end() - 1,
                             [](const MorvexEvent& a, const MorvexEvent& b) {
                               return a._Theta < b._Theta;
                             }));
  EXPECT_EQ(run.events.back()._Id, 99u);
  // The rest of the result is that of the sample without it.
  EXPECT_EQ(run.maker._NBins, 4u);
  EXPECT_EQ(CICMaker::_CIC[1], 50.);
  // Every event is still there, sizes untouched.
  std::vector<double> before, after;
  for (const auto& e : sample) before.push_back(e._S1000W);
  for (const auto& e : run.events) after.push_back(e._S1000W);
  auto byValue = [](double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
  };
  std::sort(before.begin(), before.end(), byValue);
  std::sort(after.begin(), after.end(), byValue);
  for (size_t k = 0; k < before.size(); ++k) {
    if (std::isnan(before[k])) {
      EXPECT_TRUE(std::isnan(after[k]));
    } else {
      EXPECT_EQ(before[k], after[k]);
    }
  }
}

TEST_F(CICMakerTest, OlderMakerFitsAfterTheNewestIsGone) {
  // The fit works on the maker that runs it: neither a destroyed newer
  // maker nor a living one of the other array (whose reference angle the
  // objective would read) may take its place.
  const std::vector<MorvexEvent> sample = HandMadeSample(Ladder(14, 10.));
  SmallRun reference(sample);

  CICMaker older(kRegular, true, false);
  older._NCut = kSmallCut;
  { CICMaker newest(kInfill, false, false); }
  std::vector<MorvexEvent> events = sample;
  testsupport::CaptureStdout();
  testsupport::CaptureStderr();
  older.Run(events, kMinSize);
  CICMaker living(kInfill, false, false);
  CICMaker old2(kRegular, true, false);
  old2._NCut = kSmallCut;
  CICMaker newer(kInfill, false, false);
  events = sample;
  old2.Run(events, kMinSize);
  testsupport::CapturedStdout();
  testsupport::CapturedStderr();
  for (const CICMaker* m : {&older, &old2}) {
    EXPECT_EQ(m->_S38, reference.maker._S38);
    EXPECT_EQ(m->_A, reference.maker._A);
    EXPECT_EQ(m->_B, reference.maker._B);
  }
}

// The fit's outcome: the points are the entries with a cut value and an
// uncertainty (entries 0, 1 and 2 of the hand-made sample, bin 3 failing).
// With the cubic term there are more parameters than points: the fit is
// not run and the coefficients keep their constructed values.
TEST_F(CICMakerTest, FitOutcomeAndTooFewCutValues) {
  for (bool useC : {false, true}) {
    SCOPED_TRACE(useC);
    CICData::UseC = useC;
    SmallRun run(HandMadeSample(Ladder(14, 10.)));
    const FitOutcome& fit = run.maker._Fit;
    EXPECT_EQ(fit._NPoints, 3);
    if (!useC) {
      EXPECT_EQ(fit._Status, kFitOk);
      EXPECT_EQ(fit._NFree, 3);
      EXPECT_EQ(fit._NDF, 0);
      EXPECT_GT(run.maker._S38, 0.);
      continue;
    }
    EXPECT_EQ(fit._Status, kFitNoData);
    EXPECT_EQ(run.maker._S38, 0.);
    EXPECT_EQ(run.maker._A, 1.08);
    EXPECT_EQ(run.maker._C, 0.);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(" -- WARNING - CICMaker::Run ---> 3 cut values "
                           "for 4 parameters: the fit is not run and the "
                           "coefficients stay\n"),
              std::string::npos)
        << run.err;
  }
}

// The cut search written out plainly, candidate by candidate: S[nb-N], ...,
// S[1], the first whose smeared count (m = 1 .. nb-1, no 1/sqrt(2)) reaches N.
double ReferenceCut(std::vector<double> sizes, std::vector<double> errors,
                    unsigned n) {
  std::vector<size_t> order(sizes.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
  std::vector<double> s, e;
  for (size_t k : order) {
    s.push_back(sizes[k]);
    e.push_back(errors[k]);
  }
  const size_t nb = s.size();
  if (nb <= n) return 0.;
  for (size_t k = nb - n; k >= 1; --k) {
    double count = 0.;
    for (size_t m = 1; m < nb; ++m)
      count += 0.5 * (1. + std::erf((s[m] - s[k]) / e[m]));
    if (count >= n) return s[k];
  }
  return 0.;
}

TEST_F(CICMakerTest, CutSearchAgreesWithCandidateByCandidateSearch) {
  // Bins of 12 to 51 events. The nWide largest sizes get a large
  // uncertainty (with 1e4 they count for about 1/2 wherever they lie), the
  // others a tiny one: the cut moves about nWide / 2 candidates down, and in
  // small bins no candidate reaches N.
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> unit(0., 1.);
  int deep = 0, failed = 0;
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE(trial);
    BinContent bin;
    const int nb = 12 + (7 * trial) % 40;
    const int nWide = std::min(nb, trial % 20);
    const double wide = trial % 2 ? 1e4 : 20. + 50. * unit(gen);
    for (int k = 0; k < nb; ++k) bin.sizes.push_back(10. + 200. * unit(gen));
    std::vector<double> sorted = bin.sizes;
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < nb; ++k) {
      const bool large = nWide > 0 && bin.sizes[k] >= sorted[nb - nWide];
      bin.errors.push_back(large ? wide * (0.5 + unit(gen))
                                 : 1e-3 * unit(gen) + 1e-6);
    }
    // One bin with a negative uncertainty: the count is then not monotone.
    if (trial == 5) bin.errors[3] = -40.;
    SmallRun run(HandMadeSample(bin));
    const double expected = ReferenceCut(bin.sizes, bin.errors, kSmallCut);
    EXPECT_EQ(CICMaker::_CIC[1], expected);
    if (expected == 0.) ++failed;
    if (expected != 0. && expected < sorted[nb - kSmallCut - 3]) ++deep;
  }
  // The table reaches the cases it is meant for.
  EXPECT_GE(deep, 5);
  EXPECT_GE(failed, 1);
}

TEST_F(CICMakerTest, CutSearchAtItsBoundaries) {
  // Bin 1 of 10 or 12 events, N = 9, q = 3.
  struct Case {
    const char* what;
    std::vector<double> sizes;
    double error;  // of every size of the bin
    double cut, uncertainty;
  };
  const Case cases[] = {
      // nb = N + q: r - q = 0 still takes the narrow form (S6 - S0) / 2.
      {"nb - (q + N) = 0",
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120},
       1e-3,
       30.,
       30.},
      // With no spread at all a size equal to the candidate counts 1/2:
      // S3 = 30 counts 8 + 1/2 + 1/2 = N.
      {"exact ties without spread",
       {10, 20, 30, 30, 50, 60, 70, 80, 90, 100, 110, 120},
       0.,
       30.,
       30.},
      // The only candidate S1 = 10 counts 8 + 1/2 without the equal S0,
      // which is not part of the count: no cut.
      {"smallest size left out",
       {10, 10, 30, 40, 50, 60, 70, 80, 90, 100},
       1e-3,
       0.,
       0.},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BinContent bin;
    bin.sizes = c.sizes;
    bin.errors.assign(c.sizes.size(), c.error);
    SmallRun run(HandMadeSample(bin));
    ASSERT_EQ(run.maker._NBins, 4u);
    EXPECT_EQ(CICMaker::_CIC[1], c.cut);
    EXPECT_EQ(CICMaker::_ErrCIC[1], c.uncertainty);
    EXPECT_EQ(CICMaker::_CIC[0], c.cut);
    EXPECT_EQ(CICMaker::_ErrCIC[0], c.uncertainty);
    EXPECT_EQ(run.err.find("bin #1 ") != std::string::npos, c.cut == 0.);
  }
}

TEST_F(CICMakerTest, EventOnALowerBinEdgeBelongsToTheBin) {
  // An event at cos^2 exactly 1 - 3 w is the tenth of bin 3, whose only
  // candidate then fails: the warning shows 10 events, not 9.
  const double cosMax = CICMaker(kRegular, true, false)._CosTheta2Max;
  const double w = Cos2OfTheta(ThetaOfCos2(0.42)) - cosMax;
  const double edge = 1. - 3. * w;
  double theta = ThetaOfCos2(edge);
  for (int k = 0; k < 4000 && Cos2OfTheta(theta) != edge; ++k) {
    theta = std::nextafter(theta, Cos2OfTheta(theta) > edge ? 90. : 0.);
  }
  ASSERT_EQ(Cos2OfTheta(theta), edge);
  std::vector<MorvexEvent> sample = HandMadeSample(Ladder(14, 10.));
  MorvexEvent onEdge = MakeEvent(edge, 200., 1e-3);
  onEdge._Theta = theta;
  sample.push_back(onEdge);
  SmallRun run(sample);
  ASSERT_EQ(run.maker._BinWidth, w);
  ASSERT_EQ(run.maker._NBins, 4u);
  char line[200];
  snprintf(line, sizeof line,
           " -- WARNING - CICMaker::Run ---> problem in the bin #3 %lf 10 9\n",
           CICMaker::_CosTheta2[3]);
  EXPECT_EQ(run.err, line);
}

TEST_F(CICMakerTest, EveryFlagPairBinsItsOwnSize) {
  // The sample's sizes moved into the field the flags select; the three
  // other fields hold larger values that would give other cuts.
  const std::vector<MorvexEvent> sample = HandMadeSample(Ladder(14, 10.));
  for (int flags = 0; flags < 4; ++flags) {
    const bool weather = flags & 1, gmf = flags & 2;
    SCOPED_TRACE(::testing::Message()
                 << "weather " << weather << " gmf " << gmf);
    std::vector<MorvexEvent> events = sample;
    for (MorvexEvent& e : events) {
      const double size = e._S1000W;
      double* fields[4] = {&e._S1000, &e._S1000W, &e._S1000G, &e._S1000WG};
      for (int k = 0; k < 4; ++k)
        *fields[k] = k == flags ? size : size + 1000. * (k + 1);
    }
    CICMaker maker(kRegular, weather, gmf);
    maker._NCut = kSmallCut;
    testsupport::Quietly([&] { maker.Run(events, kMinSize); });
    ASSERT_EQ(maker._NBins, 4u);
    EXPECT_EQ(CICMaker::_CIC[1], 50.);
    EXPECT_EQ(CICMaker::_CIC[2], 25.);
  }
}

TEST_F(CICMakerTest, ChiSquareTakesTheEntriesWithCutAndUncertainty) {
  // Entry 0 counts; entries with a cut value or an uncertainty of 0 do not.
  // The curve is the one of the maker's array (infill here).
  CICMaker maker(kInfill, false, false);
  CICMaker::_CosTheta2 = {1.05, 0.95, 0.85, 0.75, 0.6};
  CICMaker::_CIC = {52., 52., 0., 47., 40.};
  CICMaker::_ErrCIC = {2., 2., 0., 0., 4.};
  double p[4] = {45., 1.2, -0.8, 0.3};
  double expected = 0.;
  for (int i : {0, 1, 4}) {
    const double pull =
        (CICMaker::_CIC[i] -
         CICValue(kInfill, p[0], p[1], p[2], p[3], CICMaker::_CosTheta2[i])) /
        CICMaker::_ErrCIC[i];
    expected += pull * pull;
  }
  int npar = 4;
  double result = -1.;
  maker.FcnCICFit(npar, nullptr, result, p, 0);
  EXPECT_DOUBLE_EQ(result, expected);
  EXPECT_GT(result, 1.);

  // Without the repeated entry, entry 0 no longer counts.
  CICMaker::FitRepeatedEntry = false;
  const double pull0 =
      (CICMaker::_CIC[0] -
       CICValue(kInfill, p[0], p[1], p[2], p[3], CICMaker::_CosTheta2[0])) /
      CICMaker::_ErrCIC[0];
  maker.FcnCICFit(npar, nullptr, result, p, 0);
  EXPECT_DOUBLE_EQ(result, expected - pull0 * pull0);
}

TEST_F(CICMakerTest, UnsoundDataEndTheRun) {
  struct Case {
    const char* what;
    std::vector<double> cos2;  // one event of size 50 at each
    unsigned nCut;
    double minSize;
    const char* message;
  };
  std::vector<double> twelve, allAtMax, packed;
  for (int k = 0; k < 12; ++k) twelve.push_back(0.95 - 0.05 * k);
  for (int k = 0; k < 20; ++k) allAtMax.push_back(0.25);
  for (int k = 0; k < 20; ++k) packed.push_back(0.2500001);
  const Case cases[] = {
      {"no event above the minimum", twelve, 9, 1000., "not enough data: 0"},
      {"between N and 1.3 N",
       {0.9, 0.8, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.3, 0.28},
       9,
       1.,
       "not enough data: 10"},
      {"one bin only", twelve, 9, 1., "fewer than two bins"},
      {"no width", allAtMax, 9, 1., "bin width is not positive"},
      {"width far below the spread", packed, 9, 1., "more bins than events"},
      {"cut of one event", twelve, 1, 1., "at least 2 events above it: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MorvexEvent> events;
    for (double x : c.cos2) events.push_back(MakeEvent(x, 50., 1.));
    if (std::string(c.what) == "no width") {
      for (auto& e : events) e._Theta = 60.;
    }
    EXPECT_EXIT(
        {
          CICMaker maker(kRegular, true, false);
          maker._NCut = c.nCut;
          maker.Run(events, c.minSize);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(CICMakerTest, DefaultCutNeedsFourHundredEvents) {
  std::vector<MorvexEvent> events;
  for (int k = 0; k < 500; ++k)
    events.push_back(MakeEvent(0.3 + 0.001 * k, 50., 1.));
  EXPECT_EXIT(
      {
        CICMaker maker(kRegular, true, false);
        maker.Run(events, 1.);
      },
      ::testing::ExitedWithCode(1),
      "^ -- FATAL - CICMaker::Run ---> not enough data: 500\n$");
}

// ---------------------------------------------------------------------------
// Output files
// ---------------------------------------------------------------------------

TEST_F(CICMakerTest, DumpWritesBothFilesWithTheirNames) {
  testsupport::TempDir dir;
  gOutputDir = dir.path();
  CICMaker maker(kRegular, false, false);
  maker._NBins = 3;
  CICMaker::_CosTheta2 = {1.05, 0.95, 0.85};
  CICMaker::_CIC = {52.5, 52.5, 0.};
  CICMaker::_ErrCIC = {1.25, 1.25, 0.};
  maker._S38 = 47.123456789;
  maker._ErrS38 = 0.5;
  maker._A = 1.1;
  maker._ErrA = 0.02;
  maker._B = -1.3;
  maker._ErrB = 0.04;

  testsupport::CaptureStdout();
  maker.Dump(7);
  const std::string out = testsupport::CapturedStdout();
  EXPECT_EQ(out, " -- info - CICMaker::Dump ---> writing output file " +
                     dir.path() +
                     "build_cic_run7.info\n -- info - CICMaker::Dump ---> "
                     "writing output file " +
                     dir.path() + "cic_7.dat\n");
  EXPECT_EQ(testsupport::ReadFile(dir / "build_cic_run7.info"),
            "run id: 7 - array: regular\n");
  // sin^2 of the centres (the first one negative), a failed bin as 0 0, and
  // c with its uncertainty although it was not fitted.
  EXPECT_EQ(testsupport::ReadFile(dir / "cic_7.dat"),
            "3\n"
            "-0.05  52.5  1.25\n"
            "0.05  52.5  1.25\n"
            "0.15  0  0\n"
            "47.1235  0.5  1.1  0.02  -1.3  0.04  -0.69  0\n");
  EXPECT_EQ(testsupport::CountEntries(dir.path()), 2);

  CICMaker infill(kInfill, false, false);
  infill._NBins = 0;
  testsupport::CaptureStdout();
  infill.Dump(12);
  testsupport::CapturedStdout();
  EXPECT_EQ(testsupport::ReadFile(dir / "build_cic_run12.info"),
            "run id: 12 - array: infill\n");
}

TEST_F(CICMakerTest, DumpNeverReadsPastThePointsOfTheLastRun) {
  // The per-bin points belong to the last run of any maker; an older maker
  // with more bins writes only the rows that exist.
  testsupport::TempDir dir;
  gOutputDir = dir.path();
  CICMaker maker(kInfill, false, false);
  maker._NBins = 5;
  maker._S38 = 1.;
  CICMaker::_CosTheta2 = {1.1, 0.9};
  CICMaker::_CIC = {3., 3.};
  CICMaker::_ErrCIC = {0.5, 0.5};
  testsupport::CaptureStdout();
  maker.Dump(1);
  testsupport::CapturedStdout();
  EXPECT_EQ(testsupport::ReadFile(dir / "cic_1.dat"),
            "2\n-0.1  3  0.5\n0.1  3  0.5\n1  0  1.56  0  -1  0  0  0\n");
}

TEST_F(CICMakerTest, DumpAfterRunRepeatsBinOneAboveTheVertical) {
  testsupport::TempDir dir;
  gOutputDir = dir.path();
  SmallRun run(HandMadeSample(Ladder(14, 10.)));
  testsupport::CaptureStdout();
  run.maker.Dump(3);
  testsupport::CapturedStdout();
  const std::string dat = testsupport::ReadFile(dir / "cic_3.dat");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = dat.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(dat.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "4");
  EXPECT_EQ(lines[1], "-0.085  50  30");
  EXPECT_EQ(lines[2], "0.085  50  30");
  EXPECT_EQ(lines[3], "0.255  25  50");
  EXPECT_EQ(lines[4], "0.425  0  0");
}

// ---------------------------------------------------------------------------
// End to end: a sample whose attenuation curve is known
// ---------------------------------------------------------------------------

// Isotropic events (uniform in cos^2 theta) of a power-law flux in S38 with
// integral index 2, attenuated by the regular curve with coefficients a, b,
// c and selected at S >= sMin. Above the threshold the selected density in
// cos^2 theta follows att^2, and S itself is sMin * u^(-1/2) at every angle.
std::vector<MorvexEvent> CurveSample(double a, double b, double c, double sMin,
                                     int n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  auto uniform = [&gen]() {
    return (static_cast<double>(gen() >> 11) + 0.5) * 0x1.0p-53;
  };
  const double cref = Cos2OfTheta(38.);
  auto att = [&](double cos2) {
    const double x = cos2 - cref;
    return 1. + a * x + b * x * x + c * x * x * x;
  };
  double maxWeight = 0.;
  for (int k = 0; k <= 1000; ++k) {
    maxWeight = std::max(maxWeight, std::pow(att(0.25 + 0.75 * k / 1000.), 2));
  }
  std::vector<MorvexEvent> events;
  while (static_cast<int>(events.size()) < n) {
    const double cos2 = 0.25 + 0.75 * uniform();
    if (uniform() * maxWeight > att(cos2) * att(cos2)) continue;
    const double size = sMin / std::sqrt(uniform());
    MorvexEvent e;
    e._Theta = ThetaOfCos2(cos2);
    e._S1000 = size;
    e._S1000W = e._S1000G = e._S1000WG = kNaN;
    e._ErrS1000 = 0.05 * size;
    events.push_back(e);
  }
  return events;
}

struct CurveCase {
  bool useC;
  double a, b, c;
};

TEST_F(CICMakerTest, FitRecoversAKnownCurve) {
  const CurveCase cases[] = {
      {false, 1.08, -1.26, 0.},
      {true, 1.08, -1.26, -0.69},
  };
  for (const CurveCase& cc : cases) {
    SCOPED_TRACE(cc.useC ? "cubic" : "quadratic");
    CICData::UseC = cc.useC;
    std::vector<MorvexEvent> events =
        CurveSample(cc.a, cc.b, cc.c, 20., 40000, 11);
    CICMaker maker(kRegular, false, false);
    testsupport::CaptureStdout();
    testsupport::CaptureStderr();
    maker.Run(events, 20.);
    const std::string out = testsupport::CapturedStdout();
    const std::string err = testsupport::CapturedStderr();
    EXPECT_EQ(err, "");  // every bin has a cut and the fit converges
    EXPECT_GE(maker._NBins, 10u);
    EXPECT_EQ(maker._Fit._Status, kFitOk);
    EXPECT_EQ(maker._Fit._NPoints, static_cast<int>(maker._NBins));
    EXPECT_EQ(maker._Fit._NFree, cc.useC ? 4 : 3);
    // No limits are declared: no parameter ends at one; no MINOS, no starts.
    EXPECT_EQ(maker._Fit._AtLimit,
              std::vector<bool>(static_cast<size_t>(maker._Fit._NFree), false));
    EXPECT_TRUE(maker._Fit._MinosUpper.empty());
    EXPECT_EQ(maker._Fit._NextMinimumDelta, -1.);
    EXPECT_GT(maker._Fit._FMin, 0.);
    // Statistical uncertainties: each cut value moves by about sqrt(N)
    // ranks; three standard deviations leave room for one seed.
    EXPECT_GT(maker._ErrA, 0.);
    EXPECT_NEAR(maker._A, cc.a, 3. * maker._ErrA);
    EXPECT_NEAR(maker._B, cc.b, 3. * maker._ErrB);
    EXPECT_LT(maker._ErrA, 0.2);
    EXPECT_EQ(out, FitLines(maker, cc.useC));
    if (cc.useC) {
      EXPECT_GT(maker._ErrC, 0.);
      EXPECT_NEAR(maker._C, cc.c, 3. * maker._ErrC);
    } else {
      // c was held at 0; the maker keeps its constructed coefficient.
      EXPECT_EQ(maker._C, -0.69);
      EXPECT_EQ(maker._ErrC, 0.);
    }
    // S38 is the size at the reference angle above which N events of a bin
    // of width w lie: positive and above the threshold scaled to 38 deg.
    EXPECT_GT(maker._S38, 20.);
  }
}

// Bin 1 counted twice makes the coefficients look better measured than they
// are. Left out, the fit has one point less, the same vectors (entry 0
// still repeats bin 1, so the written files keep their layout), and larger
// errors: with bin 1 weighing twice the errors of the fitted coefficients
// shrink by up to sqrt(2).
TEST_F(CICMakerTest, RepeatedEntryCanBeLeftOutOfTheFit) {
  std::vector<MorvexEvent> sample =
      CurveSample(1.08, -1.26, 0., 20., 40000, 11);
  double err[2][3];
  int points[2];
  for (int leaveOut = 0; leaveOut < 2; ++leaveOut) {
    CICMaker::FitRepeatedEntry = leaveOut == 0;
    std::vector<MorvexEvent> events = sample;
    CICMaker maker(kRegular, false, false);
    testsupport::Quietly([&] { maker.Run(events, 20.); });
    ASSERT_EQ(maker._Fit._Status, kFitOk);
    EXPECT_EQ(CICMaker::_CIC[0], CICMaker::_CIC[1]);
    EXPECT_EQ(CICMaker::_CosTheta2.size(), maker._NBins);
    points[leaveOut] = maker._Fit._NPoints;
    err[leaveOut][0] = maker._ErrS38;
    err[leaveOut][1] = maker._ErrA;
    err[leaveOut][2] = maker._ErrB;
  }
  EXPECT_EQ(points[1], points[0] - 1);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GT(err[1][k], err[0][k]);
    EXPECT_LT(err[1][k], 1.5 * err[0][k]);
  }
}

}  // namespace
