// Attenuation-curve model and energy assignment of events.
#include "EnergyTools.h"

#include <cmath>

#include "EventRecord.h"
#include "Messages.h"

namespace {

double Cos2Deg(double angle) {
  const double c = std::cos(morvex::DegToRad(angle));
  return c * c;
}

}  // namespace

// ---------------------------------------------------------------------------
// CICData
// ---------------------------------------------------------------------------

bool CICData::UseC = false;

CICData::CICData(ENUMARRAY array)
    : _Array(array),
      _UseWeather(false),
      _UseGMF(false),
      _UseEnergyDependence(false),
      _A(0.),
      _B(0.),
      _C(0.),
      _S38(0.),
      _ErrA(0.),
      _ErrB(0.),
      _ErrC(0.) {
  switch (array) {
    case kInfill:
      _A = 1.56;
      _B = -1.0;
      _C = 0.;
      break;
    case kRegular:
      _A = 1.08;
      _B = -1.26;
      // With a fitted cubic term c starts at 0; otherwise the curve keeps
      // the cubic coefficient measured once for this array.
      _C = UseC ? 0. : -0.69;
      break;
    default:
      Message(kFatal, "CICData::CICData", "unknown array... %d",
              static_cast<int>(array));
  }
}

double CICValue(ENUMARRAY array, double s38, double a, double b, double c,
                double cos2theta) {
  const double x = cos2theta - Cos2Deg(kCICRefAngle[array]);
  return s38 * (1. + a * x + b * x * x + c * x * x * x);
}

// ---------------------------------------------------------------------------
// EnergyTagger
// ---------------------------------------------------------------------------

EnergyTagger::EnergyTagger(ENUMARRAY array, bool useWeather, bool useGMF,
                           bool useCICEnergyDependence)
    : CICData(array) {
  _UseWeather = useWeather;
  _UseGMF = useGMF;
  _UseEnergyDependence = useCICEnergyDependence;
}

void EnergyTagger::SRefToEnergy(MorvexEvent& event) {
  const double x = Cos2Deg(event._Theta) - Cos2Deg(kCICRefAngle[_Array]);
  const double p = 1. + _A * x + _B * x * x + _C * x * x * x;

  const int selector = static_cast<int>(_UseWeather) +
                       2 * static_cast<int>(_UseGMF) +
                       4 * static_cast<int>(_UseEnergyDependence);
  double size = 0.;
  switch (selector & 3) {
    case 0:
      size = event._S1000;
      break;
    case 1:
      size = event._S1000W;
      break;
    case 2:
      size = event._S1000G;
      break;
    default:
      size = event._S1000WG;
      break;
  }

  double s38 = 0.;
  if (selector < 4) {
    s38 = size / p;
  } else if (!std::isfinite(size)) {
    // A size that is not a number or infinite has no root to bracket: the
    // root finder would end the whole job. It is carried through as it is,
    // as the fixed curve carries it (NaN stays NaN, +inf gives +inf).
    s38 = size;
  } else {
    Parameters par;
    par._Par[0] = size;
    par._Par[1] = x;
    par._Array = static_cast<ENUMARRAY>(_Array);
    s38 = ZBrent(RootSRef, size / 3., 3. * size, 0.01, par);
  }

  const double a = kAFD[_Array];
  const double b = kBFD[_Array];
  const double energy = a * std::exp(b * std::log(s38));
  event._Energy = energy;
  event._ErrEnergy = energy * b / event._S1000 * event._ErrS1000;
}

void EnergyTagger::SRefToEnergy(std::vector<MorvexEvent>& events) {
  for (MorvexEvent& event : events) SRefToEnergy(event);
}

double RootSRef(double s38, Parameters& p) {
  const double size = p._Par[0];
  const double x = p._Par[1];
  double a = 1.61;
  double b = -1.19;
  double c = -1.65;
  if (p._Array == kRegular) {
    // Reference size of the energy-dependent x^2 term: the rule in force
    // takes 15 VEM below 15 VEM and 100 VEM for every other trial value.
    const double sRef = s38 < 15. ? 15. : 100.;
    a = 1.05;
    b = -0.15 - 0.66 * std::log10(sRef);
    c = -0.85;
  }
  return s38 * (1. + a * x + b * x * x + c * x * x * x) - size;
}
