// Complete 6-DOF searches: the computation behind the posefit plug-in.
//
// An outer best-first search over boxes of translations, whose bounds are complete rotation
// searches. Every point of X moved by a translation t of a box B lies within d(B)/2 (half the box
// diagonal) of the same point moved by the centre c(B), so
//   - the best rotation quality of X + c(B) at threshold th + d(B)/2 bounds from above every
//     transform whose translation lies in B, and
//   - the best rotation quality of X + c(B) at threshold th is reached by an actual transform.
// The transform found maps p to R·(p + c): [R, R·c; 0 0 0 1].
#pragma once

#include "reg/core/types.h"
#include "reg/search/data_indexation.h"
#include "reg/translation/translation_region.h"

namespace reg::search {

// Best rigid transform with its translation in `region` (only read). Returns the best quality, or
// lwbnd when nothing beats it; `result` is written only when something does. `gap` is the stop
// tolerance of the outer search (inner searches are exact). With `useLocal`, every improvement is
// followed by a local refinement. Writes its progress lines to the calling thread's sink. The
// children of a split are bounded on up to `threads` threads (at least the calling one); the
// result and the lines do not depend on the number.
int nestedbnb_search_6dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                                TranslationSearchSpaceRegion3DOF& region,
                                RotationSearchFn rotationSearch, Transform3& result, bool useLocal,
                                SearchStats* stats = nullptr, int threads = 1);

// The same with translation states carrying the list of points of X still able to match in their
// box; rotation bounds index only those points, and the table is pruned on every improvement.
int nestedbnb_search_6dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap,
                                   int lwbnd, TranslationSearchSpaceRegion3DOF& region,
                                   Transform3& result, bool useLocal, SearchStats* stats = nullptr,
                                   int threads = 1);

}  // namespace reg::search
