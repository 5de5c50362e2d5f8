// The rotation searches that the 6-DOF searches nest: complete rotation searches that start from a
// known lower bound and a first guess, and may stop at a known upper bound.
//
// Both shortcuts are exact. A rotation whose quality was evaluated is an achieved lower bound, so
// starting from it prunes only cubes that could not beat the optimum. And when the caller knows
// that the optimum cannot exceed `target` (a box's bound is never above the bound of the box that
// contains it), a search that reaches `target` with a rotation it evaluated has found the optimum.
#pragma once

#include <climits>
#include <cstddef>
#include <functional>

#include "core/types.h"
#include "rotation/rotation_region.h"
#include "search/data_indexation.h"

namespace reg::search {

struct RotationQuery {
  int lwbnd = 0;                    // the quality to beat (a negative one prunes nothing)
  int target = INT_MAX;             // the optimum is known not to exceed it
  const AxisAngle* seed = nullptr;  // a rotation to evaluate before the search, if any
};

// Runs body(0) .. body(count - 1) in any order, on any threads, and returns once all returned.
using ParallelFor =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& body)>;

// The ParallelFor of one thread.
void serialFor(std::size_t count, const std::function<void(std::size_t)>& body);

// Searches the rotations of a swept evaluator with gap 0 and returns max(lwbnd, optimum), exactly
// what a complete search from lwbnd returns. `result` is written, with a rotation achieving the
// returned quality, when that quality beats lwbnd. With `lists`, states carry match lists (the
// evaluator's entries still able to match in their cube). The bounds of one round of states run
// through `forEach`, so the evaluator must allow concurrent bounds; the result does not depend on
// how `forEach` shares the work out.
//
// A search stopped at its target has proven only a lower bound; `openBound` then receives an upper
// bound of the optimum (the highest bound of a cube left open, INT_MAX when it stopped before
// searching), and else the quality returned.
int bnb_rsearch_3dof_bounded(const DataIndexation<RotationSearchSpaceRegion3DOFS8>& dsi, bool lists,
                             const RotationQuery& query, int buckets, AxisAngle* result,
                             const ParallelFor& forEach = serialFor, int* openBound = nullptr);

}  // namespace reg::search
