#include "reg/translation/translation_region.h"

#include <cmath>

#include "reg/core/output.h"
#include "reg/search/octants.h"

namespace reg::search {

Vector3 TranslationSearchSpaceRegion3DOF::centre() const {
  return {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
}

double TranslationSearchSpaceRegion3DOF::diagonal() const {
  const double dx = lo.x - hi.x, dy = lo.y - hi.y, dz = lo.z - hi.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

int split(TranslationSearchSpaceRegion3DOF region, TranslationSearchSpaceRegion3DOF** children) {
  TranslationSearchSpaceRegion3DOF made[8];
  return detail::copyToHeap(made, split(region, made), children);
}

int split(const TranslationSearchSpaceRegion3DOF& region,
          TranslationSearchSpaceRegion3DOF* children) {
  // Boxes thinner than the double epsilon are not halved further; the caller drops them. The
  // comparison is false for a NaN extent, so such a box is split (into NaN children).
  //
  // Away from the origin the spacing of doubles exceeds the epsilon (it is 2^-52 already in
  // [1, 2)), so a box can be one representable step wide on every axis and still pass that test.
  // Its midpoints then round onto its bounds, and one of its octants is the box itself: a search
  // whose bound stays above the best (two tangent match balls suffice) would split it forever.
  // Such a box is refused as well, unless some axis can still be halved.
  const Vector3 m = region.centre();
  if (region.hi.x - region.lo.x < kDoubleEpsilon || !detail::halvable(region.lo, m, region.hi)) {
    out::Line() << "warning! ";
    return 0;
  }
  return detail::writeOctants(region, m, children,
                              [](const TranslationSearchSpaceRegion3DOF&) { return true; });
}

std::ostream& operator<<(std::ostream& os, const TranslationSearchSpaceRegion3DOF& region) {
  return os << "[(" << region.lo.x << " " << region.lo.y << " " << region.lo.z << ")"
            << " (" << region.hi.x << " " << region.hi.y << " " << region.hi.z << ")]";
}

}  // namespace reg::search
