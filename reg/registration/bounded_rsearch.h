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
#include <memory>

#include "reg/core/types.h"
#include "reg/rotation/rotation_region.h"
#include "reg/search/data_indexation.h"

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

// A rotation search that can stop and go on later: the cubes not yet ruled out stay in its table,
// so that the search resumes exactly where it stopped. The 6-DOF searches keep one per translation
// box and ask it only as much as the order of the boxes needs: a box that is never the highest is
// never searched to the end.
//
// Its evaluator is not kept here: every call is given the same one (the same points and
// threshold, swept over the same list, so that the entry numbers of the match lists stay valid).
class ResumableRotationSearch {
 public:
  // With `lists`, the cubes carry match lists. lwbnd: the quality to beat.
  ResumableRotationSearch(bool lists, int lwbnd, int buckets);
  ~ResumableRotationSearch();
  ResumableRotationSearch(const ResumableRotationSearch&) = delete;
  ResumableRotationSearch& operator=(const ResumableRotationSearch&) = delete;

  // Evaluates `seed` (if any) and, unless its quality reaches `high`, bounds the whole ball of
  // rotations. Called once, first; until the ball is bounded, open() is INT_MAX.
  void start(const DataIndexation<RotationSearchSpaceRegion3DOFS8>& dsi, const AxisAngle* seed,
             int high = INT_MAX);
  // Runs rounds until the search is complete, open() <= low or quality() >= high. Cubes whose
  // bound is at most `floor` are dropped: the caller has a quality `floor` elsewhere, and a cube
  // that cannot beat it can matter neither for the optimum nor for open() above floor.
  void advance(const DataIndexation<RotationSearchSpaceRegion3DOFS8>& dsi, int floor, int low,
               int high, const ParallelFor& forEach);

  // Lets the cubes go (their memory) but keeps the best quality and rotation: open() is INT_MAX
  // until the next advance() bounds the ball again and searches it from that quality.
  void forget();

  // The best quality reached so far (at least the lwbnd it started from).
  int quality() const;
  // Whether a rotation beat lwbnd; rotation() achieves quality() then.
  bool improved() const;
  AxisAngle rotation() const;
  // No rotation does better than open(), once everything at or below the floor is set aside.
  int open() const;
  // Cubes held, and their bytes: the memory the search keeps between calls.
  unsigned int tableSize() const;
  std::size_t tableBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
