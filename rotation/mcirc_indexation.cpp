#include "rotation/mcirc_indexation.h"

#include <cmath>
#include <memory>

#include <algorithm>
#include "geometry/binarytree.h"
#include "geometry/geometry.h"
#include "geometry/reg_rtree.h"
#include "rotation/rotation_region.h"

namespace reg::search {

namespace {

// Owns a norm tree for one sweep.
struct NormTree {
  binarytree::treeNode* root = nullptr;
  ~NormTree() { binarytree::free_Binarytree(root); }
};

// The order that sorts `norms` ascending (equal norms keep their order) and the sorted norms.
std::vector<std::size_t> sortByNorm(std::vector<double>& norms) {
  std::vector<std::size_t> perm(norms.size());
  for (std::size_t k = 0; k < perm.size(); ++k) perm[k] = k;
  std::stable_sort(perm.begin(), perm.end(),
                   [&](std::size_t a, std::size_t b) { return norms[a] < norms[b]; });
  std::vector<double> sorted(norms.size());
  for (std::size_t k = 0; k < perm.size(); ++k) sorted[k] = norms[perm[k]];
  norms.swap(sorted);
  return perm;
}

inline Vector3 rotate(const double R[9], const double* d) {
  return {R[0] * d[0] + R[3] * d[1] + R[6] * d[2], R[1] * d[0] + R[4] * d[1] + R[7] * d[2],
          R[2] * d[0] + R[5] * d[1] + R[8] * d[2]};
}

// cot(δ/2), shared by every query cap of one upper bound.
double cotHalfAngle(double delta) {
  return delta > 0 ? 1.0 / std::tan(0.5 * delta) : HUGE_VAL;
}

// A point closer to the origin than this has no direction worth the name: its unit vector would
// carry the rounding error of its coordinates magnified by 1/|p|. Every sweep treats such a point
// as lying at the origin, where it matches by norm alone.
constexpr double kOriginNorm = 1e-12;

// Adds the patches of every point of Y to the trees of the norm-compatible sorted points of X.
//
// Only points whose norms differ by at most th can match, found as the window [ny - th, ny + th]
// of the sorted norms. A tree matches every rotation (`full`) when y is at the origin (then
// |x| <= th by the window), when x is at the origin (then |y| <= th), or when |x| + |y| <= th (the
// cosine of the patch angle is at or below -1).
int addPatches(const Matrix3X& Y, double th, const double* norms, int count,
               std::vector<std::unique_ptr<RTree>>& slots) {
  NormTree tree;
  for (int k = 0; k < count; ++k) {
    tree.root = binarytree::Insert(tree.root, binarytree::payload{norms[k], k}, nullptr);
  }
  int indexed = 0;
  for (std::size_t j = 0; j < Y.n; ++j) {
    const double* y = Y.col(j);
    const double ny = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
    const int k0 = binarytree::queryLower(tree.root, ny - th, nullptr);
    const int k1 = binarytree::queryUpper(tree.root, ny + th, nullptr);
    const Vector3 d{y[0] / ny, y[1] / ny, y[2] / ny};
    for (int k = k0; k <= k1; ++k) {
      if (!slots[k]) {
        slots[k].reset(new RTree);
        ++indexed;
      }
      RTree& t = *slots[k];
      if (t.full) continue;  // matches everything already; further patches change no answer
      if (ny <= kOriginNorm || norms[k] <= kOriginNorm) {
        t.full = true;
        continue;
      }
      const double alpha = geometry::circleIntersectionAngle(norms[k], ny, th);
      if (alpha < 0) {
        t.full = true;
      } else {
        t.addPatch(d, alpha);
      }
    }
  }
  return indexed;
}

}  // namespace

template <class SSR>
MCircIndexation<SSR>::MCircIndexation(const Matrix3X& X_, const Matrix3X& Y_, double th_)
    : X(X_), Y(Y_), th(th_) {}

template <class SSR>
MCircIndexation<SSR>::~MCircIndexation() = default;

// The sweeps allocate from the C++ heap only: nested searches run them on pool threads, which
// must not call the host's allocator.
template <class SSR>
int MCircIndexation<SSR>::sweep() {
  const std::size_t n = X.n;
  std::vector<double> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = X.col(i);
    norms[i] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  const std::vector<std::size_t> perm = sortByNorm(norms);  // sorted k is X[perm[k]]
  std::vector<std::unique_ptr<RTree>> slots(n);
  const int count = addPatches(Y, th, norms.data(), static_cast<int>(n), slots);

  trees.clear();
  dirs.clear();
  trees.reserve(static_cast<std::size_t>(count));
  dirs.reserve(3 * static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < n; ++k) {
    if (!slots[k]) continue;
    const double* x = X.col(perm[k]);
    trees.push_back(std::move(slots[k]));
    for (int c = 0; c < 3; ++c) dirs.push_back(x[c] / norms[k]);
  }
  indexed = count;
  return indexed;
}

template <class SSR>
int MCircIndexation<SSR>::sweep(const int* list, int count, std::vector<bool>& mask) {
  const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
  std::vector<double> norms(n);
  for (std::size_t p = 0; p < n; ++p) {
    const double* x = X.col(static_cast<std::size_t>(list[p]));
    norms[p] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  const std::vector<std::size_t> perm = sortByNorm(norms);  // sorted k is list entry perm[k]
  std::vector<std::unique_ptr<RTree>> slots(n);
  const int found = addPatches(Y, th, norms.data(), static_cast<int>(n), slots);

  // The trees in list order; inv[p] is the sorted position of list entry p.
  std::vector<std::size_t> inv(n);
  for (std::size_t k = 0; k < n; ++k) inv[perm[k]] = k;
  trees.clear();
  dirs.clear();
  trees.reserve(static_cast<std::size_t>(found));
  dirs.reserve(3 * static_cast<std::size_t>(found));
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t k = inv[p];
    mask[p] = static_cast<bool>(slots[k]);
    if (!slots[k]) continue;
    const double* x = X.col(static_cast<std::size_t>(list[p]));
    trees.push_back(std::move(slots[k]));
    for (int c = 0; c < 3; ++c) dirs.push_back(x[c] / norms[k]);
  }
  indexed = found;
  return indexed;
}

// The upper bounds compare lwbnd with counts as signed numbers: a search asked to beat a negative
// quality must prune nothing, so that it returns the true optimum.
template <class SSR>
int MCircIndexation<SSR>::evalUpperBound(SSR region, int lwbnd) const {
  if (indexed == 0 || indexed <= lwbnd) return 0;
  double R[9];
  rotationMatrix(region.centreRotation(), R);
  const double delta = region.uncertaintyAngle();
  const double cotHalf = cotHalfAngle(delta);
  int c = 0;
  for (int k = 0; k < indexed; ++k) {
    c += trees[k]->matchPatch(rotate(R, dir(k)), delta, cotHalf) ? 1 : 0;
    // Even if every remaining point passed, the bound would stay at or below lwbnd.
    if (c + (indexed - (k + 1)) <= lwbnd) break;
  }
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalUpperBound(SSR region, int lwbnd, const int* list, int count,
                                         std::vector<bool>& mask) const {
  if (count <= 0 || count <= lwbnd) return 0;
  double R[9];
  rotationMatrix(region.centreRotation(), R);
  const double delta = region.uncertaintyAngle();
  const double cotHalf = cotHalfAngle(delta);
  int c = 0;
  for (int p = 0; p < count; ++p) {
    const int k = list[p];
    const bool r = trees[k]->matchPatch(rotate(R, dir(k)), delta, cotHalf);
    mask[p] = r;
    c += r ? 1 : 0;
    if (c + (count - (p + 1)) <= lwbnd) break;
  }
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region) const {
  if (indexed == 0) return 0;
  double R[9];
  rotationMatrix(region.centreRotation(), R);
  int c = 0;
  for (int k = 0; k < indexed; ++k) c += trees[k]->matchPoint(rotate(R, dir(k))) ? 1 : 0;
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region, const int* list, int count) const {
  double R[9];
  rotationMatrix(region.centreRotation(), R);
  int c = 0;
  for (int p = 0; p < count; ++p) {
    const int k = list[p];
    c += trees[k]->matchPoint(rotate(R, dir(k))) ? 1 : 0;
  }
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region, const int* list, int count,
                                         std::vector<bool>& mask) const {
  double R[9];
  rotationMatrix(region.centreRotation(), R);
  int c = 0;
  for (int p = 0; p < count; ++p) {
    const int k = list[p];
    const bool r = trees[k]->matchPoint(rotate(R, dir(k)));
    mask[p] = r;
    c += r ? 1 : 0;
  }
  return c;
}

template class MCircIndexation<RotationSearchSpaceRegion3DOFS8>;

}  // namespace reg::search
