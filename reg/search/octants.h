// Halving an axis-aligned box (any region type with Vector3 fields lo and hi) at a midpoint m.
#pragma once

#include "reg/core/types.h"

namespace reg::search::detail {

// Whether halving at m shrinks at least one axis. Away from the origin the spacing of doubles can
// exceed the smallest extent a search still divides (near 3 it is 4.4e-16, twice the double
// epsilon), so a box one representable step wide can pass a size test while its midpoints round
// onto its bounds; one of its octants would then be the box itself, and a search whose bound stays
// above the best would divide it forever.
inline bool halvable(const Vector3& lo, const Vector3& m, const Vector3& hi) {
  const auto halves = [](double l, double mid, double h) { return !(mid == l || mid == h); };
  return halves(lo.x, m.x, hi.x) || halves(lo.y, m.y, hi.y) || halves(lo.z, m.z, hi.z);
}

// Octant k of the box: bit 0 of k takes the upper half in x, bit 1 in y, bit 2 in z. Neighbouring
// octants share the very same midpoint value, so they tile the box without gaps.
template <class Box>
Box octant(const Box& b, const Vector3& m, int k) {
  Box o = b;
  o.lo.x = k & 1 ? m.x : b.lo.x;
  o.hi.x = k & 1 ? b.hi.x : m.x;
  o.lo.y = k & 2 ? m.y : b.lo.y;
  o.hi.y = k & 2 ? b.hi.y : m.y;
  o.lo.z = k & 4 ? m.z : b.lo.z;
  o.hi.z = k & 4 ? b.hi.z : m.z;
  return o;
}

// Writes the octants that keep(octant) accepts, in the order k = 0 .. 7, into children[0 ..] by
// value and returns their number.
template <class Box, class Keep>
int writeOctants(const Box& b, const Vector3& m, Box* children, Keep keep) {
  int count = 0;
  for (int k = 0; k < 8; ++k) {
    const Box o = octant(b, m, k);
    if (keep(o)) children[count++] = o;
  }
  return count;
}

// The same children as new heap objects (the caller owns them); those already made are released
// if an allocation fails.
template <class Box>
int copyToHeap(const Box* made, int count, Box** children) {
  int done = 0;
  try {
    for (; done < count; ++done) children[done] = new Box(made[done]);
  } catch (...) {
    for (int j = 0; j < done; ++j) delete children[j];
    throw;
  }
  return count;
}

}  // namespace reg::search::detail
