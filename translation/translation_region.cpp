#include "translation/translation_region.h"

#include <cmath>
#include <iostream>

namespace reg::search {

Vector3 TranslationSearchSpaceRegion3DOF::centre() const {
  return {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
}

double TranslationSearchSpaceRegion3DOF::diagonal() const {
  const double dx = lo.x - hi.x, dy = lo.y - hi.y, dz = lo.z - hi.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

int split(TranslationSearchSpaceRegion3DOF region, TranslationSearchSpaceRegion3DOF** children) {
  // Boxes thinner than the double epsilon are not halved further; the caller drops them. The
  // comparison is false for a NaN extent, so such a box is split (into NaN children).
  //
  // Away from the origin the spacing of doubles exceeds the epsilon (it is 2^-52 already in
  // [1, 2)), so a box can be one representable step wide on every axis and still pass that test.
  // Its midpoints then round onto its bounds, and one of its octants is the box itself: a search
  // whose bound stays above the best (two tangent match balls suffice) would split it forever.
  // Such a box is refused as well, unless some axis can still be halved.
  const Vector3 m = region.centre();
  const auto halves = [](double lo, double mid, double hi) { return !(mid == lo || mid == hi); };
  if (region.hi.x - region.lo.x < kDoubleEpsilon ||
      !(halves(region.lo.x, m.x, region.hi.x) || halves(region.lo.y, m.y, region.hi.y) ||
        halves(region.lo.z, m.z, region.hi.z))) {
    std::cout << "warning! " << std::endl;
    return 0;
  }
  // Neighbouring octants share the very same midpoint value, so they tile the parent exactly.
  int count = 0;
  try {
    for (int k = 0; k < 8; ++k) {
      TranslationSearchSpaceRegion3DOF octant;
      octant.lo.x = k & 1 ? m.x : region.lo.x;
      octant.hi.x = k & 1 ? region.hi.x : m.x;
      octant.lo.y = k & 2 ? m.y : region.lo.y;
      octant.hi.y = k & 2 ? region.hi.y : m.y;
      octant.lo.z = k & 4 ? m.z : region.lo.z;
      octant.hi.z = k & 4 ? region.hi.z : m.z;
      children[count] = new TranslationSearchSpaceRegion3DOF(octant);
      ++count;
    }
  } catch (...) {
    for (int j = 0; j < count; ++j) delete children[j];
    throw;
  }
  return count;
}

std::ostream& operator<<(std::ostream& os, const TranslationSearchSpaceRegion3DOF& region) {
  return os << "[(" << region.lo.x << " " << region.lo.y << " " << region.lo.z << ")"
            << " (" << region.hi.x << " " << region.hi.y << " " << region.hi.z << ")]";
}

}  // namespace reg::search
