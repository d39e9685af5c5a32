// The event record.
#include "EventRecord.h"

MorvexEvent::MorvexEvent()
    : _Id(0),
      _Theta(0),
      _Phi(0),
      _Aux13(0),
      _Aux14(0),
      _Energy(0),
      _S1000(0),
      _S1000W(0),
      _S1000G(0),
      _S1000WG(0),
      _Aux39(0),
      _UTC(0),
      _IsT5(0) {}

bool MorvexEvent::operator<(const MorvexEvent& other) const {
  // A strict less-than is false whenever either side is NaN.
  switch (_SortKey) {
    case 1:
      return _S1000 < other._S1000;
    case 2:
      return _S1000W < other._S1000W;
    case 3:
      return _S1000G < other._S1000G;
    case 4:
      return _S1000WG < other._S1000WG;
    default:
      return _Theta < other._Theta;
  }
}
