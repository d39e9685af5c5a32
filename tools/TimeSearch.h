// Internal lookup of a time in an ordered table of UTC seconds, shared by
// the hexagon and the weather stores. Not installed; not part of the public
// interface.
#ifndef MORVEXTOOLS_TIMESEARCH_H
#define MORVEXTOOLS_TIMESEARCH_H

#include <cstddef>

namespace morvex {

// Decimal coarse-to-fine search of utc in the times t[0 .. n) (with
// t[0] <= utc <= t[n-1]): strides firstStride, firstStride / 10, ... down
// to 10 each move b forward while t[b + stride] < utc, so that afterwards
// t[b] < utc (or b = 0); then the first i >= b with t[i] <= utc <= t[i+1]
// is the result. 0 when no such i follows b (a table out of order).
inline size_t CoarseToFineIndex(const unsigned* t, size_t n, unsigned utc,
                                size_t firstStride) {
  size_t b = 0;
  for (size_t step = firstStride; step >= 10; step /= 10)
    while (b + step < n && t[b + step] < utc) b += step;
  for (size_t i = b; i + 1 < n; ++i)
    if (t[i] <= utc && utc <= t[i + 1]) return i;
  return 0;
}

}  // namespace morvex

#endif
