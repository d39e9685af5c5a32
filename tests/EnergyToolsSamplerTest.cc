// The pseudo-experiment samplers of EnergySpectrum::GenerateSample: each
// draws the distribution of the accept-reject test (the saved raw-fit model
// times the efficiency, less the model's lower end value, clipped to the
// span of the two end values), checked by a chi-square of the drawn
// energies' bin counts against that distribution's bin means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "Efficiency.h"
#include "EnergyTools.h"
#include "TH1F.h"

namespace {

// The class settings of the sampling (the test programs restore them after
// each test).
void UseSampler(ENUMSAMPLER sampler, bool poisson) {
  EnergySpectrum::Sampler = sampler;
  EnergySpectrum::PoissonSampleSize = poisson;
}

// A spectrum object ready to draw: saved raw-fit parameters, an efficiency
// model with the given mean-efficiency parameters, a sample size.
struct Drawable {
  Drawable(ENUMARRAY array, const std::vector<double>& par,
           const double* effPar, int nEvents)
      : s(array) {
    std::fill(s._SavedRawParam, s._SavedRawParam + 10, 0.);
    std::copy(par.begin(), par.end(), s._SavedRawParam);
    s._Efficiency = new Efficiency(array);
    std::copy(effPar, effPar + 3, s._Efficiency->_MeanPar);
    s._SavedSpectrum = new TH1F("sampler test", "sampler test", 1, 0., 1.);
    s._NEvents = nEvents;
  }
  // The distribution's mean share of each energy bin (entries 1 .. bins),
  // by the midpoint rule on 4000 steps in log E per bin.
  std::vector<double> Shares() {
    const int a = s._Array;
    const double jlo = s.FcnSpectrum(s._EMin[a], s._SavedRawParam);
    const double jhi = s.FcnSpectrum(s._EMax[a], s._SavedRawParam);
    const double low = std::min(jlo, jhi), span = std::fabs(jlo - jhi);
    std::vector<double> share(static_cast<size_t>(s._NBins) + 1, 0.);
    double total = 0.;
    for (int i = 1; i <= s._NBins; ++i) {
      const double l0 = std::log(s._BinEdges[i - 1]);
      const double step = (std::log(s._BinEdges[i]) - l0) / 4000.;
      double sum = 0.;
      for (int j = 0; j < 4000; ++j) {
        const double e = std::exp(l0 + (j + 0.5) * step);
        const double m = s.FcnSpectrum(e, s._SavedRawParam) *
                         s._Efficiency->MeanValue(e, nullptr);
        sum += e * step * std::min(std::max(m - low, 0.), span);
      }
      share[static_cast<size_t>(i)] = sum;
      total += sum;
    }
    for (double& x : share) x /= total;
    return share;
  }
  EnergySpectrum s;
};

// Bin counts of a sample in the spectrum's energy bins (entries 1 .. bins);
// false when an energy lies outside [_EMin, _EMax].
bool Counts(const EnergySpectrum& s, const std::vector<MorvexEvent>& sample,
            std::vector<double>& counts) {
  counts.assign(static_cast<size_t>(s._NBins) + 1, 0.);
  const int a = s._Array;
  for (const MorvexEvent& e : sample) {
    if (!(e._Energy >= s._EMin[a] && e._Energy <= s._EMax[a])) return false;
    int i = 1;
    while (i < s._NBins && e._Energy >= s._BinEdges[i]) ++i;
    counts[static_cast<size_t>(i)] += 1.;
  }
  return true;
}

// Pearson's chi-square of counts against means, bins with a mean below 5
// pooled from the top down; the number of terms goes to `terms`.
double ChiSquare(const std::vector<double>& counts,
                 const std::vector<double>& means, int& terms) {
  double chi2 = 0., pooledN = 0., pooledMu = 0.;
  terms = 0;
  for (size_t i = means.size() - 1; i >= 1; --i) {
    pooledN += counts[i];
    pooledMu += means[i];
    if (pooledMu < 5.) continue;
    chi2 += (pooledN - pooledMu) * (pooledN - pooledMu) / pooledMu;
    ++terms;
    pooledN = pooledMu = 0.;
  }
  if (pooledMu > 0.)
    chi2 += (pooledN - pooledMu) * (pooledN - pooledMu) / pooledMu;
  return chi2;
}

const char* Name(ENUMSAMPLER s) {
  return s == kAcceptReject ? "accept-reject"
         : s == kEnvelope   ? "envelope"
                            : "binned";
}

const double kBuiltInRegular[3] = {-0.93, 1.6643316977093239, 9.33};
// A turn-on inside the regular range, so that the efficiency shapes the
// distribution's lowest bins.
const double kTurnOnRegular[3] = {2.0, 3.0, 5.0};
const double kBuiltInInfill[3] = {-0.11, 0.18, 19.0};

struct Case {
  const char* what;
  ENUMARRAY array;
  std::vector<double> par;
  const double* eff;
};

const Case kCases[] = {
    {"regular, built-in efficiency",
     kRegular,
     {0.33, 2.65, 3.1, 40., 4.9, 3.29},
     kBuiltInRegular},
    {"regular, turn-on inside the range",
     kRegular,
     {0.33, 2.65, 3.1, 40., 4.9, 3.29},
     kTurnOnRegular},
    {"regular, break at the lower end, sharp suppression",
     kRegular,
     {0.33, 2.7, 30., 20., 3.1622776601683795, 3.3},
     kBuiltInRegular},
    {"infill", kInfill, {200., 3.3}, kBuiltInInfill},
};

}  // namespace

TEST(EnergySpectrumSampler, DefaultIsTheAcceptRejectTest) {
  EXPECT_EQ(EnergySpectrum::Sampler, kAcceptReject);
}

// Each sampler, a fixed seed: a fixed-size sample of exactly _NEvents
// energies inside the range whose bin counts follow the distribution's bin
// means (chi-square below its 0.1 % quantile; the samplers' values differ
// because each uses the generator in its own way).
TEST(EnergySpectrumSampler, DrawsTheDistributionOfTheAcceptRejectTest) {
  constexpr int kEvents = 20000;
  for (const Case& c : kCases) {
    Drawable d(c.array, c.par, c.eff, kEvents);
    const std::vector<double> share = d.Shares();
    std::vector<double> means(share.size());
    for (size_t i = 0; i < share.size(); ++i) means[i] = kEvents * share[i];
    for (ENUMSAMPLER sampler : {kAcceptReject, kEnvelope, kBinned}) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(sampler));
      UseSampler(sampler, false);
      srand(20240u);
      const std::vector<MorvexEvent> sample = d.s.GenerateSample();
      ASSERT_EQ(sample.size(), static_cast<size_t>(kEvents));
      std::vector<double> counts;
      ASSERT_TRUE(Counts(d.s, sample, counts));
      int terms = 0;
      const double chi2 = ChiSquare(counts, means, terms);
      // 0.1 % quantiles of chi-square for 1 .. 20 degrees of freedom (the
      // fixed size takes one).
      static const double kQuantile[21] = {
          0,     10.83, 13.82, 16.27, 18.47, 20.52, 22.46,
          24.32, 26.12, 27.88, 29.59, 31.26, 32.91, 34.53,
          36.12, 37.70, 39.25, 40.79, 42.31, 43.82, 45.31};
      ASSERT_GE(terms, 8);
      EXPECT_LT(chi2, kQuantile[terms - 1]) << terms << " terms";
    }
  }
}

// With PoissonSampleSize every sampler gives Poisson sizes around
// _NEvents: over 300 samples of mean 400 the mean size lies within 4
// standard errors of 400 and the variance within 25 % of 400; the binned
// sampler's bin counts keep the distribution's means.
TEST(EnergySpectrumSampler, PoissonSizesAroundTheDataCount) {
  constexpr int kEvents = 400, kSamples = 300;
  const Case& c = kCases[0];
  Drawable d(c.array, c.par, c.eff, kEvents);
  const std::vector<double> share = d.Shares();
  for (ENUMSAMPLER sampler : {kAcceptReject, kEnvelope, kBinned}) {
    SCOPED_TRACE(Name(sampler));
    UseSampler(sampler, true);
    srand(77u);
    double sum = 0., sum2 = 0.;
    std::vector<double> total(share.size(), 0.), counts;
    for (int k = 0; k < kSamples; ++k) {
      const std::vector<MorvexEvent> sample = d.s.GenerateSample();
      const double n = static_cast<double>(sample.size());
      sum += n;
      sum2 += n * n;
      ASSERT_TRUE(Counts(d.s, sample, counts));
      for (size_t i = 0; i < counts.size(); ++i) total[i] += counts[i];
    }
    const double mean = sum / kSamples;
    const double var = sum2 / kSamples - mean * mean;
    EXPECT_NEAR(mean, kEvents, 4. * std::sqrt(kEvents / double(kSamples)));
    EXPECT_NEAR(var, kEvents, 0.25 * kEvents);
    std::vector<double> means(share.size());
    for (size_t i = 0; i < share.size(); ++i)
      means[i] = double(kEvents) * kSamples * share[i];
    int terms = 0;
    const double chi2 = ChiSquare(total, means, terms);
    ASSERT_GE(terms, 10);
    EXPECT_LT(chi2, 45.31) << terms << " terms";
  }
}

// The binned sampler's events sit at the logarithmic bin centres, and an
// empty sample size gives an empty sample for every sampler.
TEST(EnergySpectrumSampler, BinnedEventsAtTheBinCentresAndEmptySizes) {
  const Case& c = kCases[0];
  {
    Drawable d(c.array, c.par, c.eff, 500);
    UseSampler(kBinned, false);
    srand(3u);
    for (const MorvexEvent& e : d.s.GenerateSample()) {
      const double* end = d.s._BinCenters + d.s._NBins + 1;
      const double* begin = d.s._BinCenters + 1;
      ASSERT_NE(std::find(begin, end, e._Energy), end) << e._Energy;
    }
  }
  for (ENUMSAMPLER sampler : {kAcceptReject, kEnvelope, kBinned}) {
    SCOPED_TRACE(Name(sampler));
    Drawable d(c.array, c.par, c.eff, 0);
    UseSampler(sampler, false);
    EXPECT_TRUE(d.s.GenerateSample().empty());
  }
}

// A model without an envelope (a negative flux, whose factors give no
// bound): the envelope sampler falls back to the plain accept-reject test
// and draws its sample bit for bit.
TEST(EnergySpectrumSampler, EnvelopeWithoutBoundsDrawsAsThePlainTest) {
  Drawable d(kRegular, {-0.33, 2.65, 3.1, 40., 4.9, 3.29}, kBuiltInRegular,
             200);
  std::vector<MorvexEvent> plain, envelope;
  {
    UseSampler(kAcceptReject, false);
    srand(9u);
    plain = d.s.GenerateSample();
  }
  {
    UseSampler(kEnvelope, false);
    srand(9u);
    envelope = d.s.GenerateSample();
  }
  ASSERT_EQ(plain.size(), 200u);
  ASSERT_EQ(envelope.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(envelope[i]._Energy, plain[i]._Energy) << i;
}
