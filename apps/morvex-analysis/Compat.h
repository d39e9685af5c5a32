// Whether a tool class has the zenith-cut and the Poisson sample-size
// settings (for code that describes the settings of any build).
#ifndef MORVEX_ANALYSIS_COMPAT_H
#define MORVEX_ANALYSIS_COMPAT_H

#include <type_traits>
#include <utility>

#include "MorvexCommon.h"

namespace analysis {

template <typename T, typename = void>
struct HasZenithCut : std::false_type {};
template <typename T>
struct HasZenithCut<T, std::void_t<decltype(T::ZenithCut)>> : std::true_type {};
template <typename T, typename = void>
struct HasPoissonSampleSize : std::false_type {};
template <typename T>
struct HasPoissonSampleSize<T, std::void_t<decltype(T::PoissonSampleSize)>>
    : std::true_type {};

}  // namespace analysis

#endif
