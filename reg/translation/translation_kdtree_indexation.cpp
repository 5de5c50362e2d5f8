#include "reg/translation/translation_kdtree_indexation.h"

#include <memory>
#include <utility>

namespace reg::search {

namespace {

// nanoflann 1.5 renamed its search parameters and replaced the (index, distance) pairs of its
// result lists by a struct of its own; nothing else used here changed.
//
// An approximation factor of 0 makes the radius search exact: a bound must never miss a reference
// point inside the radius. (The leaf-check count of the older interface is ignored by radius
// searches; its default is passed.)
constexpr float kExactSearch = 0.0f;
constexpr bool kUnsorted = false;
#if NANOFLANN_VERSION >= 0x150
using Neighbour = nanoflann::ResultItem<std::size_t, double>;
nanoflann::SearchParameters exactUnsorted() {
  return nanoflann::SearchParameters(kExactSearch, kUnsorted);
}
#else
using Neighbour = std::pair<std::size_t, double>;
constexpr int kDefaultChecks = 32;
nanoflann::SearchParams exactUnsorted() {
  return nanoflann::SearchParams(kDefaultChecks, kExactSearch, kUnsorted);
}
#endif

// The radius queries of one bound call: moving point j, shifted by the box centre, matches when
// some reference point lies at squared distance strictly below `radiusSquared` (the comparison of
// the library's radius result set). Only whether the result list is empty matters, so the search
// is exact and unsorted; the one list of the call is emptied, not freed, between queries.
template <class Tree>
class RadiusQuery {
 public:
  RadiusQuery(const Tree& tree, const double* points, const Vector3& centre, double radiusSquared)
      : tree_(tree),
        points_(points),
        centre_(centre),
        results_(radiusSquared, neighbours_),
        params_(exactUnsorted()) {}

  bool matches(std::size_t j) {
    const double* p = points_ + 4 * j;
    const double q[3] = {centre_.x + p[0], centre_.y + p[1], centre_.z + p[2]};
    results_.init();
    tree_.findNeighbors(results_, q, params_);
    return !neighbours_.empty();
  }

 private:
  const Tree& tree_;
  const double* points_;
  Vector3 centre_;
  std::vector<Neighbour> neighbours_;  // declared before results_, which refers to it
  nanoflann::RadiusResultSet<double, std::size_t> results_;
  decltype(exactUnsorted()) params_;
};

template <class SSR>
double upperRadius(const SSR& region, double th) {
  return th + 0.5 * region.diagonal();
}

}  // namespace

template <class SSR>
TranslationKDTreeDataSetIndexation<SSR>::TranslationKDTreeDataSetIndexation(
    const Matrix3X& moving, const Matrix3X& reference, double threshold)
    : X(moving),
      Y(reference),
      th(threshold),
      cloud(std::make_unique<PointCloud>(PointCloud{reference})),
      kdtree(std::make_unique<KDTree>(
          3, *cloud,
          nanoflann::KDTreeSingleIndexAdaptorParams(
              kLeafSize, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex))) {}

template <class SSR>
TranslationKDTreeDataSetIndexation<SSR>::~TranslationKDTreeDataSetIndexation() = default;

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::evalUpperBound(SSR region, int lwbnd) const {
  const int n = points == nullptr ? 0 : static_cast<int>(points->n);
  if (n <= 0 || lwbnd >= n) return 0;
  const double R = upperRadius(region, th);
  RadiusQuery<KDTree> query(*kdtree, points->data, region.centre(), R * R);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (query.matches(static_cast<std::size_t>(i))) ++count;
    // Even if every point after i matched, the count would stay at or below lwbnd.
    if (n + count - (i + 1) <= lwbnd) break;
  }
  return count;
}

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::evalUpperBound(SSR region, int lwbnd, const int* idx,
                                                            int m, std::vector<bool>& mask) const {
  if (points == nullptr || m <= 0 || lwbnd >= m) return 0;
  const double R = upperRadius(region, th);
  RadiusQuery<KDTree> query(*kdtree, points->data, region.centre(), R * R);
  int count = 0;
  for (int i = 0; i < m; ++i) {
    const bool hit = query.matches(static_cast<std::size_t>(idx[i]));
    mask[static_cast<std::size_t>(i)] = hit;
    if (hit) ++count;
    if (m + count - (i + 1) <= lwbnd) break;
  }
  return count;
}

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::evalLowerBound(SSR region) const {
  const int n = points == nullptr ? 0 : static_cast<int>(points->n);
  if (n <= 0) return 0;
  RadiusQuery<KDTree> query(*kdtree, points->data, region.centre(), th * th);
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (query.matches(static_cast<std::size_t>(i))) ++count;
  }
  return count;
}

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::evalLowerBound(SSR region, const int* idx,
                                                            int m) const {
  if (points == nullptr || m <= 0) return 0;
  RadiusQuery<KDTree> query(*kdtree, points->data, region.centre(), th * th);
  int count = 0;
  for (int i = 0; i < m; ++i) {
    if (query.matches(static_cast<std::size_t>(idx[i]))) ++count;
  }
  return count;
}

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::evalLowerBound(SSR region, const int* idx, int m,
                                                            std::vector<bool>& mask) const {
  if (points == nullptr || m <= 0) return 0;
  RadiusQuery<KDTree> query(*kdtree, points->data, region.centre(), th * th);
  int count = 0;
  for (int i = 0; i < m; ++i) {
    const bool hit = query.matches(static_cast<std::size_t>(idx[i]));
    mask[static_cast<std::size_t>(i)] = hit;
    if (hit) ++count;
  }
  return count;
}

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::sweep() {
  kdtree->buildIndex();
  built = 1;
  return 1;
}

template <class SSR>
int TranslationKDTreeDataSetIndexation<SSR>::size() const {
  return points == nullptr ? 0 : static_cast<int>(points->n);
}

template class TranslationKDTreeDataSetIndexation<TranslationSearchSpaceRegion3DOF>;

}  // namespace reg::search
