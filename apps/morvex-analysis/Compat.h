// Reads the fit outcomes and settings of the library's tools where the
// library provides them. Each *FitOf copies the outcome into `out` and
// returns true when the tool records one; false when it does not (the
// caller then has no outcome to show). A tool without a zenith-cut setting
// reports that it cannot honour a cut.
#ifndef MORVEX_ANALYSIS_COMPAT_H
#define MORVEX_ANALYSIS_COMPAT_H

#include <type_traits>
#include <utility>

#include "MorvexCommon.h"

namespace analysis {

#define MORVEX_ANALYSIS_MEMBER_TRAIT(Trait, member)                 \
  template <typename T, typename = void>                            \
  struct Trait : std::false_type {};                                \
  template <typename T>                                             \
  struct Trait<T, std::void_t<decltype(std::declval<T&>().member)>> \
      : std::true_type {};

#define MORVEX_ANALYSIS_STATIC_TRAIT(Trait, member) \
  template <typename T, typename = void>            \
  struct Trait : std::false_type {};                \
  template <typename T>                             \
  struct Trait<T, std::void_t<decltype(T::member)>> : std::true_type {};

MORVEX_ANALYSIS_MEMBER_TRAIT(HasFit, _Fit)
MORVEX_ANALYSIS_MEMBER_TRAIT(HasFitMean, _FitMean)
MORVEX_ANALYSIS_MEMBER_TRAIT(HasFitTheta, _FitTheta)
MORVEX_ANALYSIS_MEMBER_TRAIT(HasRawFit, _RawFit)
MORVEX_ANALYSIS_MEMBER_TRAIT(HasUnfoldFit, _UnfoldFit)
MORVEX_ANALYSIS_MEMBER_TRAIT(HasRateFit, _RateFit)
MORVEX_ANALYSIS_STATIC_TRAIT(HasZenithCut, ZenithCut)
MORVEX_ANALYSIS_STATIC_TRAIT(HasPoissonSampleSize, PoissonSampleSize)
MORVEX_ANALYSIS_STATIC_TRAIT(HasSharedHexagons, SharedHexagons)

#undef MORVEX_ANALYSIS_MEMBER_TRAIT
#undef MORVEX_ANALYSIS_STATIC_TRAIT

// The attenuation-curve fit of a CICMaker.
template <typename T>
bool CICFitOf(const T& t, FitOutcome& out) {
  if constexpr (HasFit<T>::value) {
    out = t._Fit;
    return true;
  }
  (void)t, (void)out;
  return false;
}
// The mean-efficiency fit of an Efficiency.
template <typename T>
bool MeanFitOf(const T& t, FitOutcome& out) {
  if constexpr (HasFitMean<T>::value) {
    out = t._FitMean;
    return true;
  }
  (void)t, (void)out;
  return false;
}
// The raw and unfolded spectrum fits of an EnergySpectrum.
template <typename T>
bool RawFitOf(const T& t, FitOutcome& out) {
  if constexpr (HasRawFit<T>::value) {
    out = t._RawFit;
    return true;
  }
  (void)t, (void)out;
  return false;
}
template <typename T>
bool UnfoldFitOf(const T& t, FitOutcome& out) {
  if constexpr (HasUnfoldFit<T>::value) {
    out = t._UnfoldFit;
    return true;
  }
  (void)t, (void)out;
  return false;
}
// The weather-coefficient fit of sec(theta) bin k of array a.
template <typename T>
bool WeatherFitOf(const T& t, int a, unsigned k, FitOutcome& out) {
  if constexpr (HasFit<T>::value) {
    out = t._Fit[a][k];
    return true;
  }
  (void)t, (void)a, (void)k, (void)out;
  return false;
}
// The fit of an EventRate.
template <typename T>
bool RateFitOf(const T& t, FitOutcome& out) {
  if constexpr (HasRateFit<T>::value) {
    out = t._RateFit;
    return true;
  }
  (void)t, (void)out;
  return false;
}

// Sets T::ZenithCut (degrees); false when T has no such setting.
template <typename T>
bool SetZenithCut(double degrees) {
  if constexpr (HasZenithCut<T>::value) {
    T::ZenithCut = degrees;
    return true;
  }
  (void)degrees;
  return false;
}
// Sets T::PoissonSampleSize; false when T has no such setting.
template <typename T>
bool SetPoissonSampleSize(bool on) {
  if constexpr (HasPoissonSampleSize<T>::value) {
    T::PoissonSampleSize = on;
    return true;
  }
  (void)on;
  return false;
}

}  // namespace analysis

#endif
