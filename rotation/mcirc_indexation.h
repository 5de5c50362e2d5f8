// The rotation bound evaluator.
//
// A rotation R brings a point x within th of a point y exactly when the unit direction R·x/|x| lies
// in the spherical cap (a "patch") around y/|y| of angular radius
//     α = acos((|y|² - th² + |x|²) / (2|y||x|)),
// the law of cosines in the triangle (origin, R·x, y); no rotation can do it when ||x| - |y|| > th.
// The sweep stores, for every point of X, the patches of all norm-compatible points of Y in an
// R-tree of stereographically projected caps. A cube of rotations is then bounded by rotating each
// stored direction by the cube's centre rotation and asking its tree
//   - matchPoint: is the direction in a patch? (lower bound: the centre rotation achieves it)
//   - matchPatch: does the cap of the cube's uncertainty angle around it meet a patch? (upper
//   bound)
#pragma once

#include <memory>
#include <vector>

#include "core/types.h"
#include "search/data_indexation.h"

#include "geometry/reg_rtree.h"

namespace reg::search {

template <class SSR>
class MCircIndexation : public DataIndexation<SSR> {
 public:
  // Keeps views of X and Y, whose points must outlive the evaluator. Computes nothing yet.
  MCircIndexation(const Matrix3X& X, const Matrix3X& Y, double th);
  ~MCircIndexation() override;
  MCircIndexation(const MCircIndexation&) = delete;
  MCircIndexation& operator=(const MCircIndexation&) = delete;

  int evalUpperBound(SSR region, int lwbnd) const override;
  int evalUpperBound(SSR region, int lwbnd, const int* list, int count,
                     std::vector<bool>& mask) const override;
  int evalLowerBound(SSR region) const override;
  int evalLowerBound(SSR region, const int* list, int count) const override;
  int evalLowerBound(SSR region, const int* list, int count,
                     std::vector<bool>& mask) const override;

  // Indexes every point of X; the indexed points stand in ascending order of norm. Returns the
  // number of indexed points.
  int sweep() override;
  // Indexes the points X[list[0..count-1]], in list order; mask[p] tells whether list entry p was
  // indexed (a point with no norm-compatible partner is not). mask must hold count elements.
  int sweep(const int* list, int count, std::vector<bool>& mask);

  int size() const override { return indexed; }

 private:
  const double* dir(int k) const { return dirs.data() + 3 * static_cast<std::size_t>(k); }

  Matrix3X X;
  Matrix3X Y;
  double th;
  std::vector<double> dirs;                   // unit direction of every indexed point, 3 each
  std::vector<std::unique_ptr<RTree>> trees;  // patches of every indexed point, same order
  int indexed = 0;
};

}  // namespace reg::search
