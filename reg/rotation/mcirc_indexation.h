// The rotation bound evaluator.
//
// A rotation R brings a point x within th of a point y exactly when the unit direction R·x/|x| lies
// in the spherical cap (a "patch") around y/|y| of angular radius
//     α = acos((|y|² - th² + |x|²) / (2|y||x|)),
// the law of cosines in the triangle (origin, R·x, y); no rotation can do it when ||x| - |y|| > th.
// The sweep stores, for every point of X, the patches of all norm-compatible points of Y as caps
// in 3-D, in groups of nearby directions with a bounding cap each. A cube of rotations is then
// bounded by rotating each stored direction by the cube's centre rotation and asking
//   - is the direction in a patch? (lower bound: the centre rotation achieves it)
//   - does the cap of the cube's uncertainty angle around it meet a patch? (upper bound)
// A point with very many patches keeps them in an R-tree of stereographically projected caps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "reg/core/types.h"
#include "reg/search/data_indexation.h"

#include "reg/geometry/reg_rtree.h"

namespace reg::search {

namespace detail {
// A cap C(u, α) of one point, in the form the flat scan tests (MCircIndexation::meets).
struct FlatCap {
  double x, y, z;  // u
  double cosAngle, sinAngle, angle;
};
// Up to this many caps a point is tested by scanning its groups in 3-D, with no projection, for
// every cube; beyond, through an R-tree of its projected caps. On the bunny benchmark (9 to a few
// hundred caps per point) the flat groups won at every size, so the limit only guards against huge
// sets.
constexpr std::size_t kFlatCapLimit = 4096;
// Caps per group: with the single-precision screen testing a whole group at once, 16 beat 4, 8 and
// 32 on the 1,000-point bunny cases (one bit per cap in the screen's mask: at most 32, a multiple
// of 4 for its vector registers).
constexpr std::size_t kCapGroupSize = 16;
static_assert(kCapGroupSize % 4 == 0 && kCapGroupSize <= 32, "screen lanes");
}  // namespace detail

// Size of the index of X against Y at threshold th, counted before building it: the points of X
// with a norm-compatible partner and the patches (norm-compatible pairs), with the flat caps and
// their groups of the points that keep them flat, and the patches of the points whose caps go to
// an R-tree instead.
struct IndexEstimate {
  std::size_t trees = 0;    // indexed points
  std::size_t patches = 0;  // every patch
  std::size_t flatCaps = 0;
  std::size_t groups = 0;
  std::size_t treePoints = 0;
  std::size_t treePatches = 0;
  // Bytes the built index holds: exact for the flat caps, their groups and screens and the
  // per-point arrays (the sweep reserves them at these sizes); for a point with an R-tree, a
  // tree with its root leaf and a share of a leaf (about half full) per patch. Points whose
  // every direction matches (`full`) are counted with their patches, so it never falls short.
  std::size_t bytes() const;
};
IndexEstimate estimateIndex(const Matrix3X& X, const Matrix3X& Y, double th);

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
  // Counted from the arrays and trees held (a walk of the trees).
  std::size_t bytes() const override;

 private:
  // A bounding cap of consecutive flat caps [begin, end): every member lies inside C(c, radius),
  // so a query cap that misses it misses them all.
  struct CapGroup {
    double x, y, z;  // c
    double cosRadius, sinRadius, radius;
    std::uint32_t begin, end;
  };
  // The caps of one group in single precision, coordinate by coordinate: a screen that tests all of
  // them at once from half the memory, ahead of the exact test (see meets()). A group with fewer
  // than kCapGroupSize caps repeats its first one in the lanes left over.
  struct alignas(32) CapScreen {
    float x[detail::kCapGroupSize], y[detail::kCapGroupSize], z[detail::kCapGroupSize];
    float cosAngle[detail::kCapGroupSize], sinAngle[detail::kCapGroupSize];
  };
  // The caps of one indexed point: groups[groupBegin .. groupEnd) over its stretch of `caps`, in
  // an order that keeps nearby directions together; `full` when every direction matches, `flat`
  // false when only the tree holds them.
  struct PointCaps {
    std::uint32_t groupBegin = 0;
    std::uint32_t groupEnd = 0;
    double maxAngle = 0.0;  // largest cap radius
    bool full = false;
    bool flat = false;
  };

 public:
  // Bytes per indexed point of its caps record, tree pointer and hint (beside its direction), and
  // per group of its bounding cap and screen: what IndexEstimate counts.
  static constexpr std::size_t kPointBytes =
      sizeof(PointCaps) + sizeof(void*) + sizeof(std::uint32_t);
  static constexpr std::size_t kGroupBytes = sizeof(CapGroup) + sizeof(CapScreen);

 private:
  struct Query;

  // The flat test of two caps is used while α + δ stays below this (see meets()).
  static constexpr double kNearPi = kPi - 1e-7;
  // Rounding allowance of the flat test (see meets()).
  static constexpr double kCapSlack = 4e-15;
  // Rounding allowance of the single-precision screen, far above its error (see screenGroup()).
  static constexpr float kScreenSlack = 4e-6f;

  struct ScreenQuery;
  bool meets(int k, const Query& q) const;
  void prefetch(int k) const;
  // Points between the one a bound tests and the one whose first cap it prefetches (4 beat 8).
  static constexpr int kAhead = 4;
  static unsigned screenGroup(const CapScreen& s, const ScreenQuery& v, const Query& q,
                              std::uint32_t count);
  void reserveIndex(const IndexEstimate& size);
  int sweepAll();
  int sweepList(const int* list, int count, std::vector<bool>& mask);
  void clearIndex(int count);
  void finishIndex();
  // Sets indexed point `pos` (its caps appended to the groups).
  void addIndexed(std::size_t pos, const double* x, double norm, bool full,
                  const detail::FlatCap* first, std::size_t count);

  const double* dir(int k) const { return dirs.data() + 3 * static_cast<std::size_t>(k); }

  Matrix3X X;
  Matrix3X Y;
  double th;
  std::vector<double> dirs;                   // unit direction of every indexed point, 3 each
  std::vector<std::unique_ptr<RTree>> trees;  // same order; null unless the caps overflow
  std::vector<PointCaps> points;              // same order
  std::vector<CapGroup> groups;               // the groups of all points, point by point
  std::vector<detail::FlatCap> caps;          // the flat caps of all points, group by group
  std::vector<CapScreen> screens;             // the caps of groups[g] in screens[g]
  // Per point, the cap that last met a query (any of the point's caps to start with).
  mutable std::unique_ptr<std::atomic<std::uint32_t>[]> hints;
  int indexed = 0;
  std::size_t finalCaps_ = 0;  // the sizes the sweep's arrays reach (reserveIndex)
  std::size_t finalGroups_ = 0;
};

}  // namespace reg::search
