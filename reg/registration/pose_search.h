// The 6-DOF search over rotations and translations together.
//
// A region is a pair: a cube C of rotation vectors (uncertainty angle σ about its centre rotation
// R0) and a box B of offsets (centre c0, half diagonal r). For every point x, every rotation R of
// C and every offset c of B,
//   |R(x + c) - R0(x + c0)| <= |R(x + c) - R(x + c0)| + |R(x + c0) - R0(x + c0)|
//                           <= r + 2 |x + c0| sin(σ / 2),
// so x can match somewhere in the region only if R0(x + c0) lies within th + r + 2|x + c0| sin(σ/2)
// of a point of Y: counting those points bounds the quality of the whole region from above, and
// the count at (R0, c0) with th is a quality actually reached. The bound costs one distance test
// per point of X and nothing per point of Y beyond the query of an index built once, and a region
// is a few dozen bytes: memory does not grow with the product of rotation and translation work.
//
// Regions are kept best first; when the waiting ones fill their share of memory, the search
// resolves the best of them depth first, one after the other, until they fit again, so a tight
// memory limit slows it instead of stopping it.
#pragma once

#include <cstddef>
#include <vector>

#include "reg/core/types.h"
#include "reg/search/data_indexation.h"
#include "reg/translation/translation_region.h"

namespace reg::search {

// Best rigid transform p -> R·(p + c) with c in `region` (only read): returns the best quality
// (strict test: a point matches when it lands closer than th to a point of Y), or lwbnd when
// nothing beats it; `result` is written only when something does. Stops once nothing left can beat
// the best by more than `gap`. With `useLocal`, every improvement is followed by the local
// refinement. Writes the progress lines of the 6-DOF searches to the calling thread's sink. Regions
// are bounded on up to `threads` threads; the result and the lines do not depend on the number.
// `keptBytes` is the memory the waiting regions may take before the search goes depth first (0:
// half of the control's memory limit, at most kKeptRegionBytes).
int bnb_search_6dof_kdtree(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           const TranslationSearchSpaceRegion3DOF& region, Transform3& result,
                           bool useLocal, SearchStats* stats = nullptr, int threads = 1,
                           std::size_t keptBytes = 0);

namespace detail {

// A region the search bounded on its way down to one transform: its depth (divisions from the
// start), its bound, and whether it holds the transform.
struct BoundOnTheWay {
  int depth = 0;
  int upbnd = 0;
  bool holds = false;
};

// For tests of the bounds: goes down the search's tree `divisions` times, each time into the
// child that holds the transform p -> R·(p + c) (R of rotation vector w, |w| <= π, and c in
// `region`), bounding every child against `floor` as the search does; the regions in the order
// bounded. The walk stops early when no child holds it (w outside the ball of rotations).
std::vector<BoundOnTheWay> boundsTowards(const Matrix3X& X, const Matrix3X& Y, double th,
                                         const TranslationSearchSpaceRegion3DOF& region,
                                         const Vector3& w, const Vector3& c, int floor,
                                         int divisions);

}  // namespace detail

// The memory waiting regions may hold by default.
constexpr std::size_t kKeptRegionBytes = std::size_t{256} << 20;

}  // namespace reg::search
