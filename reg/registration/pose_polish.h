// Local improvement of a rigid transform: a fast, good lower bound for the 6-DOF search.
//
// Trimmed closest-point iterations: each point of X, as the transform moves it, is paired with its
// nearest point of Y if that lies within a radius that shrinks from a start value to th; the
// transform that best maps the pairs onto each other in least squares (closed form, from the
// largest eigenvector of a 4x4 symmetric matrix) is taken next, its offset held in the box. The
// quality of every transform visited is counted, and the best one is kept: the result is a
// quality actually reached, never below that of the start.
#pragma once

#include <vector>

#include "reg/core/types.h"
#include "reg/search/control.h"
#include "reg/translation/nearest_target.h"
#include "reg/translation/translation_region.h"

namespace reg::search {

class PosePolisher {
 public:
  // Borrows X and the index of Y. With a control, a polish ends at once when it stops the call
  // (the quality returned is still that of the pose returned).
  PosePolisher(const Matrix3X& X, const NearestTarget& target, double th,
               const TranslationSearchSpaceRegion3DOF& box, SearchControl* control = nullptr);

  // The points of X that `pose` brings closer than th to a point of Y (strict test).
  int quality(const Transform3& pose) const;

  // Improves `pose` (p -> R·p + t, with R^T·t in the box) from pairing radius `radius`; returns
  // its quality, or -1 (the pose as given, not counted) when the control had stopped the call.
  int polish(Transform3& pose, double radius) const;

 private:
  // The points of X that `pose` moves to within `radius` (at least th) of Y, each with its
  // nearest point of Y, into xs and ys; returns the quality of `pose` and writes the largest
  // squared distance of a pair.
  int pairs(const Transform3& pose, double radius, std::vector<double>& xs, std::vector<double>& ys,
            double* far2) const;
  const Matrix3X& X_;
  const NearestTarget& target_;
  double th_;
  TranslationSearchSpaceRegion3DOF box_;
  SearchControl* control_;
};

// The best of many polished starts: rotations 22.5 degrees apart, each with the centre of the
// box and with the offset that brings the centroid of X onto that of Y, polished first on a
// hundred-odd points of X from a third of the extent of Y; the rotations of the best 64 again
// with 26 offsets around the centre; the best few then on every point.
// Returns its quality (the first among equals) and writes its pose. Starts run on up to
// `threads` threads; the answer does not depend on the number.
int polishedSeeds(const Matrix3X& X, const NearestTarget& target, const Matrix3X& Y, double th,
                  const TranslationSearchSpaceRegion3DOF& box, int threads, Transform3& pose,
                  SearchControl* control = nullptr);

}  // namespace reg::search
