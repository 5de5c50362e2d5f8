// Bounds of the quality over a box of translations, answered by radius searches in a KD-tree over
// the reference set.
//
// The moving points P are given already transformed. For a box with centre c and diagonal d, every
// translation t of the box satisfies |t - c| <= d / 2, so a point p + t lies within d / 2 of p + c:
//   - lower bound: the points p with a reference point closer than th to p + c (a count actually
//     reached, by the translation c);
//   - upper bound: the points p with a reference point closer than th + d / 2 to p + c (no
//     translation of the box can match more).
// Both tests are strict: a point at distance exactly th does not match.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <nanoflann.hpp>

#include "reg/core/types.h"
#include "reg/search/data_indexation.h"
#include "reg/translation/translation_region.h"

namespace reg {

// The reference set as the KD-tree reads it: point i is column i of mat. No precomputed bounding
// box is offered, so the tree computes its own from the points.
struct PointCloud {
  Matrix3X mat;

  std::size_t kdtree_get_point_count() const { return mat.n; }
  double kdtree_get_pt(std::size_t i, std::size_t d) const { return mat.data[3 * i + d]; }
  template <class BoundingBox>
  bool kdtree_get_bbox(BoundingBox& /*bb*/) const {
    return false;
  }
};

namespace search {

// Evaluator over boxes of translations (SSR is TranslationSearchSpaceRegion3DOF). Entries of the
// list operations are columns of the moving points; masks are indexed by list position.
//
// Calling order: construct, sweep() (builds the tree), point `points` at the moving points, then
// any number of bounds. The evaluator borrows X, Y and the moving points; it owns the adaptor and
// the tree.
template <class SSR>
class TranslationKDTreeDataSetIndexation : public DataIndexation<SSR> {
 public:
  using KDTree =
      nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud, double>,
                                          PointCloud, 3, std::size_t>;

  // Leaves of at most this many points: the tree's default, a balance between the depth of the
  // descent and the linear scan of a leaf.
  static constexpr std::size_t kLeafSize = 10;

  // Creates the adaptor over Y and an empty tree (dimension 3, leaves of at most kLeafSize
  // points); the tree is built by sweep().
  TranslationKDTreeDataSetIndexation(const Matrix3X& moving, const Matrix3X& reference,
                                     double threshold);
  ~TranslationKDTreeDataSetIndexation() override;
  TranslationKDTreeDataSetIndexation(const TranslationKDTreeDataSetIndexation&) = delete;
  TranslationKDTreeDataSetIndexation& operator=(const TranslationKDTreeDataSetIndexation&) = delete;

  // Radius th + d / 2 about every moving point shifted by the centre. Returns 0 at once when there
  // are no moving points or lwbnd >= their number, and stops as soon as even matching every point
  // left could not lift the count above lwbnd (the partial count is then at most lwbnd).
  int evalUpperBound(SSR region, int lwbnd) const override;
  // The same over the columns idx[0 .. m-1]; mask[i] receives whether column idx[i] matched for
  // every position examined. Positions after an early stop, and the whole mask when m <= 0 or
  // lwbnd >= m, are left as they were.
  int evalUpperBound(SSR region, int lwbnd, const int* idx, int m,
                     std::vector<bool>& mask) const override;
  // Radius th about every moving point shifted by the centre; no early stop.
  int evalLowerBound(SSR region) const override;
  int evalLowerBound(SSR region, const int* idx, int m) const override;
  // Also sets mask[i], for i in 0 .. m-1, to whether column idx[i] matched.
  int evalLowerBound(SSR region, const int* idx, int m, std::vector<bool>& mask) const override;
  // Builds (or rebuilds) the tree over the current columns of Y; returns 1.
  int sweep() override;
  // The number of entries the list operations index: the columns of the moving points (0 while
  // `points` is null), as for every evaluator.
  int size() const override;
  // Whether sweep() has built the tree; no radius query may run before.
  bool isBuilt() const { return built != 0; }

  Matrix3X X;  // the moving set of the construction; read by no bound
  Matrix3X Y;  // the reference set indexed by the tree
  double th;   // inlier distance threshold
  // The moving points every bound evaluates (rows 0 to 2 of each column; row 3 is ignored). Not
  // owned; set before the first bound and changeable between bounds. While null there are no
  // moving points and every bound is 0.
  const Matrix4X* points = nullptr;
  std::unique_ptr<PointCloud> cloud;
  std::unique_ptr<KDTree> kdtree;
  int built = 0;  // set by sweep(); read through isBuilt()
};

extern template class TranslationKDTreeDataSetIndexation<TranslationSearchSpaceRegion3DOF>;

}  // namespace search
}  // namespace reg
