// Local refinement of a rigid transform by alternating a rotation search about the origin with a
// translation branch-and-bound over a box of offsets.
#pragma once

#include "reg/core/types.h"
#include "reg/search/data_indexation.h"
#include "reg/translation/translation_region.h"

namespace reg::search {

// Improves `pose`, whose count of matched points of X in Y at threshold th is `lwbnd`.
//
// Each cycle moves the points of X as currently transformed: first by the best rotation about the
// origin that `rotationSearch` finds, then by the best offset of `region` (the same box every
// cycle) that a translation branch-and-bound finds. A cycle is kept only when its translation step
// counts strictly more points than the best count so far; the first cycle that does not ends the
// refinement. `pose` receives the transform of the last kept cycle composed on its left, so the
// points pose * X are those on which the returned count was measured.
//
// Writes one "local method: current qual = " line per rotation step, one "local search: " line per
// kept cycle and a final ":  Final qual = " line. Returns the final count, never below lwbnd. When
// an exception leaves the call, every buffer is released and `pose` is unchanged.
int local_search_6dof(const Matrix3X& X, const Matrix3X& Y, double th, int lwbnd,
                      TranslationSearchSpaceRegion3DOF region, RotationSearchFn rotationSearch,
                      Transform3& pose);

}  // namespace reg::search
