/*
 * Removes the geomagnetic dependence from a shower size, given the angles directly or an event
 * that also receives the result.
 */
#include "GMFTools.h"

#include <cmath>

#include "EventRecord.h"
#include "MorvexCommon.h"

using morvex::kDegToRad;

GMFCorrector::GMFCorrector()
    : _ThetaB(54.8),
      _PhiB(87.4),
      _UBx(0.8171448983351285),
      _UBy(0.),
      _UBz(0.5764323161697933),
      _GAmplitude(0.0042),
      _GExponent(-2.8) {}

double GMFCorrector::CorrectSRef(double theta, double phi, double s) const {
  const double thetaR = theta * kDegToRad;
  // Measured from the field's azimuth, which is why _UBy is zero.
  const double delta = (phi - _PhiB) * kDegToRad;
  const double sinTheta = std::sin(thetaR);
  const double c = sinTheta * std::cos(delta) * _UBx +
                   sinTheta * std::sin(delta) * _UBy + std::cos(thetaR) * _UBz;
  const double psi = std::acos(c);
  const double sinPsi = std::sin(psi);
  // Beyond 90 degrees the negative cosine under a fractional exponent gives NaN; at theta = 0,
  // sin^2(psi) is 0.668 and g is 0.0028.
  const double g =
      _GAmplitude * std::pow(std::cos(thetaR), _GExponent) * sinPsi * sinPsi;
  return s / (1. + g);
}

double GMFCorrector::CorrectSRef(MorvexEvent& event) const {
  event._S1000G = CorrectSRef(event._Theta, event._Phi, event._S1000);
  return event._S1000G;
}
