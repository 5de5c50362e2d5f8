#include "rotation/mcirc_indexation.h"

#include <cmath>
#include <memory>

#include "core/blas.h"
#include "core/host.h"
#include "geometry/binarytree.h"
#include "geometry/geometry.h"
#include "geometry/reg_rtree.h"
#include "geometry/util_sort.h"
#include "rotation/rotation_region.h"

namespace reg::search {

namespace {

// Owns a norm tree for one sweep.
struct NormTree {
  binarytree::treeNode* root = nullptr;
  ~NormTree() { binarytree::free_Binarytree(root); }
};

// Owns the array returned by the index sort.
struct IndexArray {
  unsigned* data;
  ~IndexArray() { host::release(data); }
};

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
MCircIndexation<SSR>::~MCircIndexation() {
  releaseTrees();
}

template <class SSR>
void MCircIndexation<SSR>::releaseTrees() {
  if (trees != nullptr) {
    for (int k = 0; k < indexed; ++k) delete trees[k];
    delete[] trees;
    trees = nullptr;
  }
  indexed = 0;
}

template <class SSR>
int MCircIndexation<SSR>::sweep() {
  releaseTrees();
  const int nX = static_cast<int>(X.n);
  std::vector<std::unique_ptr<RTree>> slots(static_cast<std::size_t>(nX));

  host::HostArray<double> norms(static_cast<std::size_t>(nX));
  for (int i = 0; i < nX; ++i) {
    const double* x = X.col(i);
    norms[i] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  // Sort the norms; sorted[k] = X[perm[k]].
  host::HostArray<double> sorted(3 * static_cast<std::size_t>(nX));
  {
    IndexArray perm{util::sort_index(norms.get(), static_cast<unsigned>(nX))};
    for (int k = 0; k < nX; ++k) {
      const double* x = X.col(perm.data[k]);
      for (int c = 0; c < 3; ++c) sorted[3 * k + c] = x[c];
    }
  }

  const int count = addPatches(Y, th, norms.get(), nX, slots);

  if (count > 0) {
    dirs.resize(static_cast<std::size_t>(count));
    trees = new RTree*[count];
    int j = 0;
    for (int k = 0; k < nX; ++k) {
      if (!slots[k]) continue;
      trees[j] = slots[k].release();
      for (int c = 0; c < 3; ++c) dirs.col(j)[c] = sorted[3 * k + c] / norms[k];
      ++j;
    }
    indexed = count;
  }
  return indexed;
}

template <class SSR>
int MCircIndexation<SSR>::sweep(const int* list, int count, std::vector<bool>& mask) {
  releaseTrees();
  const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
  std::vector<std::unique_ptr<RTree>> slots(n);

  host::HostArray<double> xs(n), ys(n), zs(n), norms(n), scratch(n);
  for (std::size_t p = 0; p < n; ++p) {
    const double* x = X.col(static_cast<std::size_t>(list[p]));
    xs[p] = x[0];
    ys[p] = x[1];
    zs[p] = x[2];
    norms[p] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  IndexArray perm{util::sort_index(norms.get(), static_cast<unsigned>(n))};
  util::sorted_by_index2(xs.get(), perm.data, static_cast<unsigned>(n), scratch.get());
  util::sorted_by_index2(ys.get(), perm.data, static_cast<unsigned>(n), scratch.get());
  util::sorted_by_index2(zs.get(), perm.data, static_cast<unsigned>(n), scratch.get());

  const int found = addPatches(Y, th, norms.get(), static_cast<int>(n), slots);

  // inv[p] is the sorted position of list entry p.
  IndexArray inv{util::sort_index(perm.data, static_cast<unsigned>(n))};
  if (found > 0) {
    dirs.resize(static_cast<std::size_t>(found));
    trees = new RTree*[found];
    int j = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const unsigned k = inv.data[p];
      if (slots[k]) {
        trees[j] = slots[k].release();
        dirs.col(j)[0] = xs[k] / norms[k];
        dirs.col(j)[1] = ys[k] / norms[k];
        dirs.col(j)[2] = zs[k] / norms[k];
        ++j;
        mask[p] = true;
      } else {
        mask[p] = false;
      }
    }
    indexed = found;
  } else {
    for (std::size_t p = 0; p < n; ++p) mask[p] = false;
  }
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
    c += trees[k]->matchPatch(rotate(R, dirs.col(k)), delta, cotHalf) ? 1 : 0;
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
    const bool r = trees[k]->matchPatch(rotate(R, dirs.col(k)), delta, cotHalf);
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
  // All directions rotated by one matrix product.
  host::HostArray<double> rotated(3 * static_cast<std::size_t>(indexed));
  blas::dgemm(3, indexed, 3, R, 3, dirs.data, 3, rotated.get(), 3);
  int c = 0;
  for (int k = 0; k < indexed; ++k) {
    const double* v = rotated.get() + 3 * k;
    c += trees[k]->matchPoint(Vector3{v[0], v[1], v[2]}) ? 1 : 0;
  }
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region, const int* list, int count) const {
  double R[9];
  rotationMatrix(region.centreRotation(), R);
  int c = 0;
  for (int p = 0; p < count; ++p) {
    const int k = list[p];
    c += trees[k]->matchPoint(rotate(R, dirs.col(k))) ? 1 : 0;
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
    const bool r = trees[k]->matchPoint(rotate(R, dirs.col(k)));
    mask[p] = r;
    c += r ? 1 : 0;
  }
  return c;
}

template class MCircIndexation<RotationSearchSpaceRegion3DOFS8>;

}  // namespace reg::search
