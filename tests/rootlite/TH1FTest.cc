// Binning rules and float storage of TH1F.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TH1F.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A value and the bin it must fall in: 0 is the underflow, and the number of bins plus 1 is the
// overflow.
struct BinCase {
  double x;
  int bin;
};

TEST(TH1F, EqualBinsFollowLowEdgeInclusiveRule) {
  // Bins of width 0.5, so 0.5 already belongs to bin 2 and the upper limit 2 to the overflow bin
  // 5. NaN is counted as overflow as well.
  TH1F h("h", "equal bins", 4, 0., 2.);
  const BinCase cases[] = {
      {-1e-12, 0}, {-kInf, 0}, {0., 1}, {0.4999, 1}, {0.5, 2},  {1.5, 4},
      {1.9999, 4}, {2., 5},    {3., 5}, {kInf, 5},   {kNaN, 5},
  };
  for (const BinCase& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(h.FindBin(c.x), c.bin);
    EXPECT_EQ(h.Fill(c.x), c.bin);
  }
  // Fill was called once per case: -1e-12 and -infinity make 2 underflows; 2, 3, infinity and NaN
  // make 4 overflows.
  EXPECT_EQ(h.GetBinContent(0), 2.);
  EXPECT_EQ(h.GetBinContent(5), 4.);
  EXPECT_DOUBLE_EQ(h.GetBinLowEdge(2), 0.5);
  EXPECT_DOUBLE_EQ(h.GetBinUpEdge(4), 2.);
}

TEST(TH1F, NonPositiveBinCountBecomesOne) {
  for (int n : {0, -3}) {
    // The single bin covers the whole range from 1 up to, but not including, 3.
    TH1F h("h", "t", n, 1., 3.);
    EXPECT_EQ(h.GetNbinsX(), 1);
    EXPECT_EQ(h.FindBin(2.9), 1);
    EXPECT_EQ(h.FindBin(3.), 2);
  }
}

TEST(TH1F, VariableEdgesPutInteriorEdgeInUpperBin) {
  TH1F h("h", "t", 3, 0., 1.);
  // Four bins need five edges, the last one being the upper limit.
  const double edges[] = {1., 2., 4., 8., 16.};
  h.SetBins(4, edges);
  EXPECT_EQ(h.GetNbinsX(), 4);
  EXPECT_EQ(h.GetBinLowEdge(1), 1.);
  const BinCase cases[] = {{0.999, 0}, {1., 1},   {1.999, 1}, {2., 2},
                           {4., 3},    {7.9, 3},  {8., 4},    {15.99, 4},
                           {16., 5},   {kInf, 5}, {kNaN, 5},  {-kInf, 0}};
  for (const BinCase& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(h.FindBin(c.x), c.bin);
  }
  EXPECT_EQ(h.GetBinLowEdge(3), 4.);
  EXPECT_EQ(h.GetBinUpEdge(4), 16.);
}

TEST(TH1F, SetBinsResetsContentsAndIgnoresMissingEdges) {
  TH1F h("h", "t", 2, 0., 2.);
  h.Fill(0.5, 3.);
  const double edges[] = {0., 1., 2.};
  h.SetBins(2, edges);
  EXPECT_EQ(h.GetBinContent(1), 0.);
  h.Fill(1.5);
  // Neither a bin count of 0 nor a null edge array may change anything: the two bins and the entry
  // at 1.5 must survive both calls.
  h.SetBins(0, edges);
  h.SetBins(3, nullptr);
  EXPECT_EQ(h.GetNbinsX(), 2);
  EXPECT_EQ(h.GetBinContent(2), 1.);
}

TEST(TH1F, ContentsAreStoredAsFloat) {
  TH1F h("h", "t", 1, 0., 1.);
  h.SetBinContent(1, 0.1);
  EXPECT_EQ(h.GetBinContent(1), static_cast<double>(0.1f));
  EXPECT_NE(h.GetBinContent(1), 0.1);
  // A float sum loses a unit weight added to 2^24.
  h.SetBinContent(1, 16777216.);
  // Floats above 2^24 are 2 apart, so 16777217 cannot be held and the sum rounds back to 16777216.
  h.Fill(0.5);
  EXPECT_EQ(h.GetBinContent(1), 16777216.);
  // The weight itself is rounded to float before it is added.
  h.SetBinContent(1, 0.);
  h.Fill(0.5, 1. / 3.);
  EXPECT_EQ(h.GetBinContent(1), static_cast<double>(1.f / 3.f));
}

TEST(TH1F, OutOfRangeBinNumbersClampOnReadAndAreIgnoredOnWrite) {
  TH1F h("h", "t", 3, 0., 3.);
  h.SetBinContent(0, 7.);
  h.SetBinContent(4, 9.);
  // Three bins have the valid numbers 0 to 4. Writes to -1 and 5 are dropped, whereas reads beyond
  // either end return the underflow or overflow content.
  h.SetBinContent(-1, 100.);
  h.SetBinContent(5, 100.);
  EXPECT_EQ(h.GetBinContent(-5), 7.);
  EXPECT_EQ(h.GetBinContent(0), 7.);
  EXPECT_EQ(h.GetBinContent(4), 9.);
  EXPECT_EQ(h.GetBinContent(99), 9.);
  for (int b = 1; b <= 3; ++b) EXPECT_EQ(h.GetBinContent(b), 0.);
  // Reset has to clear the underflow bin too, not just bins 1 to 3.
  h.Reset();
  EXPECT_EQ(h.GetBinContent(0), 0.);
}

TEST(TH1F, CopiesAreIndependent) {
  TH1F a("a", "t", 2, 0., 2.);
  a.Fill(0.5);
  TH1F b = a;
  b.Fill(0.5);
  EXPECT_EQ(a.GetBinContent(1), 1.);
  EXPECT_EQ(b.GetBinContent(1), 2.);
  EXPECT_STREQ(b.GetName(), "a");
  EXPECT_STREQ(b.GetTitle(), "t");
}

}  // namespace
