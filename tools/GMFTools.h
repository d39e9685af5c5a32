// Geomagnetic correction of the shower size.
//
// The shower size depends on the angle psi between the shower axis and the
// geomagnetic field; GMFCorrector divides it by 1 + g with
// g = 0.0042 * cos(theta)^-2.8 * sin^2(psi).
#ifndef MORVEXTOOLS_GMFTOOLS_H
#define MORVEXTOOLS_GMFTOOLS_H

#include "EventRecord.h"
#include "MorvexExport.h"

class MORVEX_EXPORT GMFCorrector {
 public:
  GMFCorrector();
  ~GMFCorrector() {}

  // Corrected size for zenith angle theta and azimuth phi (degrees).
  double CorrectSRef(double theta, double phi, double s) const;
  // Fills _S1000G from _S1000, _Theta and _Phi and returns it.
  double CorrectSRef(MorvexEvent& event) const;

  double _ThetaB;      // zenith angle of the field, degrees (reference only)
  double _PhiB;        // azimuth of the field, degrees
  double _UBx;         // field unit vector along azimuth _PhiB (sin 54.8 deg)
  double _UBy;         // horizontal component perpendicular to it
  double _UBz;         // vertical component (cos 54.8 deg)
  double _GAmplitude;  // amplitude of the correction
  double _GExponent;   // exponent applied to cos(theta)
};

#endif
