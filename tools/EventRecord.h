// The event record on which every builder works.
#ifndef MORVEXTOOLS_EVENTRECORD_H
#define MORVEXTOOLS_EVENTRECORD_H

#include <cstdint>

#include "MorvexCommon.h"
#include "MorvexExport.h"

// One selected event. A plain record copied by value. The default
// constructor zeroes the fields that the reader may leave unset; the others
// (_CosTheta2, _Aux38, _ErrEnergy, _ErrS1000, _Array, _SortKey) are written
// by their owner before anything reads them.
class MORVEX_EXPORT MorvexEvent {
 public:
  MorvexEvent();
  ~MorvexEvent() {}

  // Ordering by the quantity that the left operand's _SortKey names:
  // 1 _S1000, 2 _S1000W, 3 _S1000G, 4 _S1000WG, anything else _Theta.
  // A comparison involving NaN is false.
  bool operator<(const MorvexEvent& other) const;

  uint64_t _Id;       // event identifier, column 0
  double _Theta;      // zenith angle, degrees, column 2
  double _CosTheta2;  // cos^2(_Theta), written by the attenuation-curve builder
  double _Phi;        // azimuth, degrees, column 3
  double _Aux13;      // copy of column 13
  double _Aux14;      // copy of column 14
  double _Aux38;      // copy of column 38
  double _Energy;     // energy, EeV
  double _S1000;      // shower size at 1000 m, VEM, column 11
  double _S1000W;     // weather-corrected size; -99999 marks missing weather
  double _S1000G;     // geomagnetic-corrected size
  double _S1000WG;    // size corrected for both
  double _ErrEnergy;  // uncertainty of _Energy, EeV
  double _ErrS1000;   // uncertainty of _S1000, VEM, column 12
  int32_t _Aux39;     // copy of column 39
  uint32_t _UTC;      // event time, UTC seconds, column 7
  int32_t _IsT5;      // 1 when the event passes the chosen T5 condition
  ENUMARRAY _Array;   // array of the event
  int _SortKey;       // which quantity orders events (see operator<)
};

#endif
