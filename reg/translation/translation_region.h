// Axis-aligned boxes of 3-D translations: the unit of work of every translation search. A point t
// of a box stands for the translation p -> p + t.
#pragma once

#include <ostream>

#include "reg/core/types.h"

namespace reg::search {

// The box [lo.x, hi.x] x [lo.y, hi.y] x [lo.z, hi.z]; six doubles, lo then hi, in the order in
// which the gateway reads them. lo <= hi per coordinate is expected and never enforced.
struct TranslationSearchSpaceRegion3DOF {
  Vector3 lo;
  Vector3 hi;

  // ((lo + hi) * 0.5) per coordinate: the translation at which the lower bounds are evaluated.
  Vector3 centre() const;

  // Length of the box diagonal. Every translation of the box lies within half of it of the centre,
  // so a point moved by any t of the box lies within diagonal() / 2 of the same point moved by the
  // centre: widening the threshold by that much bounds the quality over the whole box.
  double diagonal() const;
};

// Writes the eight octants of `region` into children[0..7] and returns 8: child k takes the upper
// half in x when bit 0 of k is set, in y for bit 1, in z for bit 2. A box whose x extent is below
// the double epsilon is not divided: "warning! " is written to standard output and 0 returned.
// Only the x extent is tested, and a NaN extent passes the test (the box is split).
int split(TranslationSearchSpaceRegion3DOF region, TranslationSearchSpaceRegion3DOF** children);
// The same children by value, for the searches: children[0..7] must have room for eight.
int split(const TranslationSearchSpaceRegion3DOF& region,
          TranslationSearchSpaceRegion3DOF* children);

// "[(lo.x lo.y lo.z) (hi.x hi.y hi.z)]"
std::ostream& operator<<(std::ostream& os, const TranslationSearchSpaceRegion3DOF& region);

}  // namespace reg::search
