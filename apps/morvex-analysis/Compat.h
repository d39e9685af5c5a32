// Members and settings that not every build of the library provides: the
// attenuation-curve fit's outcome, the zenith cut and the Poisson sample
// size (the traits tell whether T has them).
#ifndef MORVEX_ANALYSIS_COMPAT_H
#define MORVEX_ANALYSIS_COMPAT_H

#include <type_traits>
#include <utility>

#include "MorvexCommon.h"

namespace analysis {

template <typename T, typename = void>
struct HasFit : std::false_type {};
template <typename T>
struct HasFit<T, std::void_t<decltype(std::declval<T&>()._Fit)>>
    : std::true_type {};

template <typename T, typename = void>
struct HasZenithCut : std::false_type {};
template <typename T>
struct HasZenithCut<T, std::void_t<decltype(T::ZenithCut)>> : std::true_type {};
template <typename T, typename = void>
struct HasPoissonSampleSize : std::false_type {};
template <typename T>
struct HasPoissonSampleSize<T, std::void_t<decltype(T::PoissonSampleSize)>>
    : std::true_type {};

// Copies the fit outcome of a CICMaker into `out` and returns true when the
// tool records one; false otherwise (no outcome to show).
template <typename T>
bool CICFitOf(const T& t, FitOutcome& out) {
  if constexpr (HasFit<T>::value) {
    out = t._Fit;
    return true;
  }
  (void)t, (void)out;
  return false;
}

}  // namespace analysis

#endif
