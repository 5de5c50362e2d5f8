#include "reg/translation/nearest_target.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

#include "reg/core/parallel.h"
#include "reg/translation/translation_kdtree_indexation.h"

namespace reg::search {

namespace {

using KDTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointCloud, double>,
                                        PointCloud, 3, std::size_t>;

// Stops the descent at the first point within the radius that `accept` takes. The tree offers a
// point only when its squared distance is strictly below worstDist(), so the closed test asks for
// the next double above r²: a point at distance exactly r is offered and accepted.
template <class Accept>
class FirstWithin {
 public:
  FirstWithin(double r2, bool strict, Accept accept)
      : r2_(strict ? std::nextafter(r2, 0.0) : r2),
        offered_(strict ? r2 : std::nextafter(r2, std::numeric_limits<double>::infinity())),
        accept_(accept) {}
  void init() {}
  std::size_t size() const { return found_ ? 1 : 0; }
  bool full() const { return true; }
  double worstDist() const { return offered_; }
  bool addPoint(double d2, std::size_t index) {
    if (d2 <= r2_ && accept_(index)) {
      found_ = true;
      return false;
    }
    return true;
  }
  bool found() const { return found_; }

 private:
  double r2_;
  double offered_;
  Accept accept_;
  bool found_ = false;
};

struct AcceptAll {
  bool operator()(std::size_t /*index*/) const { return true; }
};
using AnyWithin = FirstWithin<AcceptAll>;

// The caller's test, through a function pointer and its context.
struct AcceptThrough {
  bool (*accept)(void*, std::size_t);
  void* context;
  bool operator()(std::size_t index) const { return accept(context, index); }
};

// Keeps the nearest point offered, shrinking the radius of the descent to it.
class NearestWithin {
 public:
  explicit NearestWithin(double r2)
      : d2_(std::nextafter(r2, std::numeric_limits<double>::infinity())) {}
  void init() {}
  std::size_t size() const { return index_ < 0 ? 0 : 1; }
  bool full() const { return true; }
  double worstDist() const { return d2_; }
  bool addPoint(double d2, std::size_t index) {
    if (d2 < d2_ || index_ < 0) {
      d2_ = d2;
      index_ = static_cast<long>(index);
    }
    return true;
  }
  long index() const { return index_; }
  double distance2() const { return d2_; }

 private:
  double d2_;
  long index_ = -1;
};

// The squared distance as the tree computes it.
inline double squaredDistance(const double q[3], const double* y) {
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double diff = q[k] - y[k];
    d2 += diff * diff;
  }
  return d2;
}

// Offers the point y (column j) to a search's result as the tree would, only when it is nearer
// to q than the result's radius; whether the result then has its answer.
template <class Result>
bool offer(Result& result, const double q[3], const double* y, std::size_t j) {
  const double d2 = squaredDistance(q, y);
  return d2 < result.worstDist() && !result.addPoint(d2, j);
}

#if NANOFLANN_VERSION >= 0x150
nanoflann::SearchParameters exact() {
  return nanoflann::SearchParameters(0.0f, false);
}
#else
nanoflann::SearchParams exact() {
  return nanoflann::SearchParams(32, 0.0f, false);
}
#endif

}  // namespace

namespace {
inline bool inBox(const double y[3], double eta, const NearestTarget::Cone& cone,
                  const NearestTarget::Box* box);

// Stops at the first point y offered with y - s0 within `tol` of the cap (about the origin) that
// also passes `extra(y, z, eta, along)`, z = y - s0 at norm eta and a·z = eta·along as the cap's
// test saw them: the points offered are those of the ball about the cap's centre that encloses
// the cap widened by tol.
template <class Extra>
class AnyNearCap {
 public:
  AnyNearCap(const Matrix3X& Y, const double s0[3], const double a[3], double rho,
             const NearestTarget::Cone& cone, double tol, double ball2, Extra extra)
      : Y_(Y),
        extra_(extra),
        s0_{s0[0], s0[1], s0[2]},
        a_{a[0], a[1], a[2]},
        rho_(rho),
        cone_(cone),
        tol_(tol),
        offered_(std::nextafter(ball2, std::numeric_limits<double>::infinity())) {}
  void init() {}
  std::size_t size() const { return found_ ? 1 : 0; }
  bool full() const { return true; }
  double worstDist() const { return offered_; }
  bool addPoint(double /*d2*/, std::size_t index) {
    const double* y = Y_.col(index);
    const double z[3] = {y[0] - s0_[0], y[1] - s0_[1], y[2] - s0_[2]};
    const double eta = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    if (std::fabs(eta - rho_) > tol_) return true;
    const double along = eta > 0.0 ? (a_[0] * z[0] + a_[1] * z[1] + a_[2] * z[2]) / eta : 1.0;
    found_ = NearestTarget::nearRim(eta, along, rho_, cone_, tol_) && extra_(y, z, eta, along);
    return !found_;
  }
  bool found() const { return found_; }

 private:
  const Matrix3X& Y_;
  Extra extra_;
  double s0_[3];
  double a_[3];
  double rho_;
  NearestTarget::Cone cone_;
  double tol_;
  double offered_;
  bool found_ = false;
};
}  // namespace

// A tree of boxes over the points for the cap tests. Every node keeps the bounding box of its
// points, so that besides the ball about the cap's centre, a node whose points all lie nearer to
// the cap's origin s0 than rho - tol or farther than rho + tol is passed by unopened: the cap's
// test accepts no point off that shell, and at coarse resolutions the ball holds many such points
// of a dense target.
class CapTree {
 public:
  explicit CapTree(const Matrix3X& Y) : Y_(Y), columns_(Y.n) {
    for (std::size_t j = 0; j < Y.n; ++j) columns_[j] = static_cast<std::uint32_t>(j);
    if (Y.n > 0) build(Y, 0, Y.n);
  }

  // Offers result the points within its radius of q (squared distance below worstDist(), as the
  // tree of the other queries does) and at a distance from s0 in [inner, outer], nearer nodes
  // first, until addPoint returns false.
  template <class Result>
  void search(Result& result, const double q[3], const double s0[3], double inner,
              double outer) const {
    if (nodes_.empty()) return;
    const double worst = result.worstDist();
    const double inner2 = inner > 0.0 ? inner * inner : -1.0;
    const double outer2 = outer * outer;
    struct Entry {
      std::uint32_t node;
      double d2;
    };
    Entry stack[128];
    std::size_t top = 0;
    stack[top++] = {0, boxDistance2(nodes_[0], q)};
    while (top > 0) {
      const Entry e = stack[--top];
      const Node& node = nodes_[e.node];
      if (e.d2 >= worst || !onShell(node, s0, inner2, outer2)) continue;
      if (node.left == kLeaf) {
        // The points are read through their columns, as the result reads them.
        for (std::uint32_t k = node.begin; k < node.end; ++k) {
          const double d2 = squaredDistance(q, Y_.col(columns_[k]));
          if (d2 < worst && !result.addPoint(d2, columns_[k])) return;
        }
        continue;
      }
      const double dl = boxDistance2(nodes_[node.left], q);
      const double dr = boxDistance2(nodes_[node.right], q);
      // The nearer child is taken first.
      if (dl <= dr) {
        stack[top++] = {node.right, dr};
        stack[top++] = {node.left, dl};
      } else {
        stack[top++] = {node.left, dl};
        stack[top++] = {node.right, dr};
      }
    }
  }

  std::size_t bytes() const {
    return nodes_.capacity() * sizeof(Node) + columns_.capacity() * sizeof(std::uint32_t);
  }

 private:
  static constexpr std::uint32_t kLeaf = UINT32_MAX;
  static constexpr std::size_t kLeafSize = 8;
  struct Node {
    double lo[3], hi[3];
    std::uint32_t begin, end;
    std::uint32_t left, right;  // children, or kLeaf
  };

  // The node of the points columns_[begin, end): its box, and its children split at the median
  // of the box's longest side. Depth is about log2(n / kLeafSize), far below the stack's 128.
  std::uint32_t build(const Matrix3X& Y, std::size_t begin, std::size_t end) {
    const std::uint32_t at = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({});
    Node node{};
    for (int c = 0; c < 3; ++c) {
      node.lo[c] = std::numeric_limits<double>::infinity();
      node.hi[c] = -std::numeric_limits<double>::infinity();
    }
    for (std::size_t k = begin; k < end; ++k) {
      const double* y = Y.col(columns_[k]);
      for (int c = 0; c < 3; ++c) {
        node.lo[c] = std::min(node.lo[c], y[c]);
        node.hi[c] = std::max(node.hi[c], y[c]);
      }
    }
    node.begin = static_cast<std::uint32_t>(begin);
    node.end = static_cast<std::uint32_t>(end);
    node.left = node.right = kLeaf;
    if (end - begin > kLeafSize) {
      int axis = 0;
      for (int c = 1; c < 3; ++c) {
        if (node.hi[c] - node.lo[c] > node.hi[axis] - node.lo[axis]) axis = c;
      }
      const std::size_t mid = begin + (end - begin) / 2;
      std::nth_element(
          columns_.begin() + static_cast<std::ptrdiff_t>(begin),
          columns_.begin() + static_cast<std::ptrdiff_t>(mid),
          columns_.begin() + static_cast<std::ptrdiff_t>(end),
          [&](std::uint32_t i, std::uint32_t j) { return Y.col(i)[axis] < Y.col(j)[axis]; });
      node.left = build(Y, begin, mid);
      node.right = build(Y, mid, end);
    }
    nodes_[at] = node;
    return at;
  }

  static double boxDistance2(const Node& node, const double q[3]) {
    double d2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double out = std::max({node.lo[c] - q[c], q[c] - node.hi[c], 0.0});
      d2 += out * out;
    }
    return d2;
  }

  // Whether some point of the node's box lies at a distance from s0 within [inner, outer]
  // (squared; inner2 negative for none).
  static bool onShell(const Node& node, const double s0[3], double inner2, double outer2) {
    double near2 = 0.0, far2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double lo = node.lo[c] - s0[c], hi = node.hi[c] - s0[c];
      const double out = std::max({lo, -hi, 0.0});
      near2 += out * out;
      const double wide = std::max(-lo, hi);
      far2 += wide * wide;
    }
    return near2 <= outer2 && far2 >= inner2;
  }

  Matrix3X Y_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> columns_;  // the columns of Y in the order of the leaves
};

struct NearestTarget::Tree {
  explicit Tree(const Matrix3X& Y)
      : cloud{Y}, index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)), caps(Y) {
    index.buildIndex();
  }
  // Small leaves: a query ends at its first hit, and most queries hit.
  static constexpr std::size_t kLeafSize = 8;
  PointCloud cloud;
  KDTree index;
  CapTree caps;
};

namespace {

unsigned long long nextSerial() {
  static std::atomic<unsigned long long> serial{0};
  return ++serial;
}

}  // namespace

NearestTarget::NearestTarget(const Matrix3X& Y, double resolution, int threads)
    : Y_(Y), tree_(new Tree(Y)), serial_(nextSerial()) {
  {
    std::vector<std::pair<double, std::size_t>> order(Y.n);
    for (std::size_t j = 0; j < Y.n; ++j) {
      const double* y = Y.col(j);
      order[j] = {std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]), j};
    }
    std::sort(order.begin(), order.end());
    norms_.resize(Y.n);
    directions_.resize(3 * Y.n);
    points_.resize(3 * Y.n);
    for (std::size_t k = 0; k < Y.n; ++k) {
      norms_[k] = order[k].first;
      const double* y = Y.col(order[k].second);
      for (int c = 0; c < 3; ++c) {
        directions_[3 * k + c] = order[k].first > 0.0 ? y[c] / order[k].first : 0.0;
        points_[3 * k + c] = y[c];
      }
    }
  }
  if (Y.n == 0 || !(resolution > 0.0) || !std::isfinite(resolution)) return;
  for (int k = 0; k < 3; ++k) {
    boxLo_[k] = boxHi_[k] = Y.col(0)[k];
  }
  for (std::size_t j = 1; j < Y.n; ++j) {
    for (int k = 0; k < 3; ++k) {
      boxLo_[k] = std::min(boxLo_[k], Y.col(j)[k]);
      boxHi_[k] = std::max(boxHi_[k], Y.col(j)[k]);
    }
  }
  // Cells of half the resolution, coarser when that would take more than kMaxCells; the margin
  // covers the distances near the resolution around the box.
  constexpr double kMaxCells = 1 << 22;
  double extent[3], volume = 1.0;
  double cell = 0.5 * resolution;
  const double margin = 4.0 * resolution;
  for (int k = 0; k < 3; ++k) extent[k] = boxHi_[k] - boxLo_[k] + 2.0 * margin;
  for (int k = 0; k < 3; ++k) volume *= extent[k] / cell + 1.0;
  if (volume > kMaxCells) cell *= std::cbrt(volume / kMaxCells);
  for (int k = 0; k < 3; ++k) {
    origin_[k] = boxLo_[k] - margin;
    dims_[k] = static_cast<long>(std::ceil(extent[k] / cell)) + 1;
  }
  cell_ = cell;
  const std::size_t count = static_cast<std::size_t>(dims_[0] * dims_[1] * dims_[2]);
  grid_.assign(count, 0.0f);
  nearestOf_.assign(count, 0);
  const long plane = dims_[0] * dims_[1];
  parallel::forEach(threads, static_cast<std::size_t>(dims_[2]), [&](std::size_t z) {
    for (long y = 0; y < dims_[1]; ++y) {
      for (long x = 0; x < dims_[0]; ++x) {
        const double q[3] = {origin_[0] + (static_cast<double>(x) + 0.5) * cell_,
                             origin_[1] + (static_cast<double>(y) + 0.5) * cell_,
                             origin_[2] + (static_cast<double>(z) + 0.5) * cell_};
        NearestWithin result(std::numeric_limits<double>::max());
        tree_->index.findNeighbors(result, q, exact());
        const auto at = static_cast<std::size_t>(static_cast<long>(z) * plane + y * dims_[0] + x);
        grid_[at] = static_cast<float>(std::sqrt(result.distance2()));
        nearestOf_[at] = static_cast<std::uint32_t>(result.index());
      }
    }
  });
  // Any point of a cell is within half its diagonal of the centre; the float keeps 24 bits.
  reach_ = 0.8660254037844387 * cell_ * (1.0 + 1e-9);
}

void NearestTarget::distanceBounds(const double q[3], double& lower, double& upper,
                                   long* cell) const {
  if (cell != nullptr) *cell = -1;
  lower = 0.0;
  upper = std::numeric_limits<double>::infinity();
  if (grid_.empty()) return;
  long at[3];
  for (int k = 0; k < 3; ++k) {
    const double f = std::floor((q[k] - origin_[k]) / cell_);
    if (!(f >= 0.0) || f >= static_cast<double>(dims_[k])) {
      // Outside the grid: Y lies in its bounding box, so no nearer than the box.
      double d2 = 0.0;
      for (int a = 0; a < 3; ++a) {
        const double below = boxLo_[a] - q[a], above = q[a] - boxHi_[a];
        const double out = std::max({below, above, 0.0});
        d2 += out * out;
      }
      lower = std::sqrt(d2) * (1.0 - 1e-12);
      return;
    }
    at[k] = static_cast<long>(f);
  }
  const long c = (at[2] * dims_[1] + at[1]) * dims_[0] + at[0];
  if (cell != nullptr) *cell = c;
  const double d = grid_[static_cast<std::size_t>(c)];
  const double stored = d * 1e-6;  // the float rounding of the distance, generously
  lower = d - stored - reach_;
  upper = d + stored + reach_;
}

NearestTarget::~NearestTarget() = default;

template <class Result>
void NearestTarget::searchShell(Result& result, const double q[3], const double s0[3], double rho,
                                double tol) const {
  // The ball about the cap's centre, of radius chord·rho + tol, reaches chord·rho below the
  // shell's inner sphere. Only when that is as deep as the shell is thick (2 tol) do whole nodes
  // lie off the shell often enough to pay for the boxes' tests; otherwise the plain tree is
  // faster (kitten scan, 5,210 points: about 1.2 times as long when every query took the boxes).
  if (result.worstDist() < 9.0 * tol * tol) {
    tree_->index.findNeighbors(result, q, exact());
    return;
  }
  // Rounding in the distances from s0 is a few ulps; the cap's test decides at the shell's edge.
  tree_->caps.search(result, q, s0, (rho - tol) * (1.0 - 1e-12), (rho + tol) * (1.0 + 1e-12));
}

bool NearestTarget::within(const double q[3], double r, bool strict) const {
  if (Y_.n == 0 || !(r >= 0.0)) return false;
  double lower, upper;
  long cell;
  distanceBounds(q, lower, upper, &cell);
  if (lower > r) return false;
  if (upper < r) return true;
  AnyWithin result(r * r, strict, AcceptAll{});
  // The point of Y nearest to the centre of q's cell is near q too: tried first.
  if (cell >= 0 && offer(result, q, point(nearestOf_[cell]), nearestOf_[cell])) return true;
  tree_->index.findNeighbors(result, q, exact());
  return result.found();
}

long NearestTarget::nearest(const double q[3], double r, double* d2) const {
  if (Y_.n == 0 || !(r >= 0.0)) return -1;
  NearestWithin result(r * r);
  tree_->index.findNeighbors(result, q, exact());
  if (result.index() >= 0 && d2 != nullptr) *d2 = result.distance2();
  return result.index();
}

bool NearestTarget::anyWithin(const double q[3], double r, bool (*accept)(void*, std::size_t),
                              void* context) const {
  if (Y_.n == 0 || !(r >= 0.0)) return false;
  FirstWithin<AcceptThrough> result(r * r, false, AcceptThrough{accept, context});
  tree_->index.findNeighbors(result, q, exact());
  return result.found();
}

NearestTarget::Cone::Cone(double sigma)
    : cosSigma(std::cos(std::min(sigma, kPi))),
      sinSigma(std::sin(std::min(sigma, kPi))),
      chord(2.0 * std::sin(0.5 * std::min(sigma, kPi))) {}

namespace {

inline bool inBox(const double y[3], double eta, const NearestTarget::Cone& cone,
                  const NearestTarget::Box* box) {
  if (box == nullptr) return true;
  const double* R = box->R;
  double d2 = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double back = R[3 * k] * y[0] + R[3 * k + 1] * y[1] + R[3 * k + 2] * y[2];
    const double out = std::fabs(back - box->u[k]) - box->h[k];
    if (out > 0.0) d2 += out * out;
  }
  // y = R·p + e with p in the box and |e| <= th: |R0^T·y - p| <= chord·|p| + th, and
  // |p| = |y - e| <= |y| + th.
  const double reach = (box->th + cone.chord * (eta + box->th)) * (1.0 + 1e-12);
  return d2 <= reach * reach;
}

}  // namespace

bool NearestTarget::nearCap(const double a[3], double rho, const Cone& cone, double tol,
                            const Box* box) const {
  if (norms_.empty() || !(tol >= 0.0)) return false;
  // Only points whose norm is within tol of rho can be within tol of the sphere of the cap.
  const auto first = std::lower_bound(norms_.begin(), norms_.end(), rho - tol);
  const auto last = std::upper_bound(first, norms_.end(), rho + tol);
  if (first == last) return false;
  constexpr std::ptrdiff_t kScan = 64;
  if (last - first <= kScan) {
    for (auto it = first; it != last; ++it) {
      const std::size_t k = static_cast<std::size_t>(it - norms_.begin());
      const double* d = &directions_[3 * k];
      if (nearRim(*it, a[0] * d[0] + a[1] * d[1] + a[2] * d[2], rho, cone, tol) &&
          inBox(&points_[3 * k], *it, cone, box)) {
        return true;
      }
    }
    return false;
  }
  const double ball = (rho * cone.chord + tol) * (1.0 + 1e-12);
  const double q[3] = {rho * a[0], rho * a[1], rho * a[2]};
  // The cap's centre is on it: a point near the centre is near the cap.
  double lower, upper;
  distanceBounds(q, lower, upper);
  if (lower > ball) return false;
  if (upper <= tol) return true;
  const double origin[3] = {0.0, 0.0, 0.0};
  const auto extra = [&cone, box](const double* y, const double* /*z*/, double eta,
                                  double /*along*/) { return inBox(y, eta, cone, box); };
  AnyNearCap<decltype(extra)> result(Y_, origin, a, rho, cone, tol, ball * ball, extra);
  searchShell(result, q, origin, rho, tol);
  return result.found();
}

bool NearestTarget::nearMovedCap(const double s0[3], const double a[3], double rho,
                                 const Cone& cone, double tol, const Offsets* offsets) const {
  if (norms_.empty() || !(tol >= 0.0)) return false;
  const double ball = (rho * cone.chord + tol) * (1.0 + 1e-12);
  const double q[3] = {s0[0] + rho * a[0], s0[1] + rho * a[1], s0[2] + rho * a[2]};
  double lower, upper;
  long cell;
  distanceBounds(q, lower, upper, &cell);
  if (lower > ball) return false;
  if (upper <= tol) return true;
  const auto extra = [offsets, a, rho, &cone](const double* y, const double* z, double eta,
                                              double along) {
    if (offsets == nullptr) return true;
    const double d[3] = {y[0] - offsets->q[0], y[1] - offsets->q[1], y[2] - offsets->q[2]};
    return inOffsets(d, offsets) && nearRimOfBox(z, eta, along, a, rho, cone, *offsets);
  };
  AnyNearCap<decltype(extra)> result(Y_, s0, a, rho, cone, tol, ball * ball, extra);
  // The point of Y nearest to the centre of q's cell, tried first.
  if (cell >= 0 && offer(result, q, point(nearestOf_[cell]), nearestOf_[cell])) return true;
  searchShell(result, q, s0, rho, tol);
  return result.found();
}

namespace {

// The points j of a view in [begin, end) whose float coordinates lie within w of c on every
// axis, in order, each given to `take(j)` until it returns true; whether one did. The quick look
// at many points at once that the exact tests then decide.
template <class Take>
bool scanBox(const NearestTarget::MovedView& view, std::size_t begin, std::size_t end,
             const float c[3], const float w[3], const Take& take) {
  constexpr std::size_t kChunk = 64;
  unsigned char keep[kChunk];
  for (std::size_t at = begin; at < end; at += kChunk) {
    const std::size_t count = std::min(kChunk, end - at);
    const float* px = &view.px[at];
    const float* py = &view.py[at];
    const float* pz = &view.pz[at];
    for (std::size_t k = 0; k < count; ++k) {
      // Without branches, so that the compiler does several points at once.
      const int inX = std::fabs(px[k] - c[0]) <= w[0];
      const int inY = std::fabs(py[k] - c[1]) <= w[1];
      const int inZ = std::fabs(pz[k] - c[2]) <= w[2];
      keep[k] = static_cast<unsigned char>(inX & inY & inZ);
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (keep[k] && take(at + k)) return true;
    }
  }
  return false;
}

// The moved-cap test through a view over the points of one window of norms: a test of the
// offsets' box in floats, widened by the view's slack so that it never drops a point the exact
// tests would keep, picks out the few points the exact tests then decide. `accept(j)` is told of
// each point j of the view that passes, and returns true to end the scan; so does the scan.
template <class Accept>
bool scanMovedCap(const NearestTarget::MovedView& view, std::vector<double>::const_iterator first,
                  std::vector<double>::const_iterator last, const double a[3], double rho,
                  const NearestTarget::Cone& cone, double tol,
                  const NearestTarget::Offsets& offsets, const Accept& accept) {
  const std::size_t begin = static_cast<std::size_t>(first - view.norms.begin());
  const std::size_t end = static_cast<std::size_t>(last - view.norms.begin());
  // y - q = z - rho·a lies within reach of the box [-h, h] only if each axis does.
  const double slack = view.slack + rho * 1e-6 + offsets.reach * 1e-6;
  float c[3], w[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = static_cast<float>(rho * a[k]);
    w[k] = static_cast<float>((offsets.h[k] + offsets.reach) * (1.0 + 1e-6) + slack);
  }
  return scanBox(view, begin, end, c, w, [&](std::size_t j) {
    const double* z = &view.points[3 * j];
    const double eta = view.norms[j];
    const double d[3] = {z[0] - rho * a[0], z[1] - rho * a[1], z[2] - rho * a[2]};
    if (!NearestTarget::inOffsets(d, &offsets)) return false;
    const double along = eta > 0.0 ? (a[0] * z[0] + a[1] * z[1] + a[2] * z[2]) / eta : 1.0;
    return NearestTarget::nearRim(eta, along, rho, cone, tol) &&
           NearestTarget::nearRimOfBox(z, eta, along, a, rho, cone, offsets) && accept(j);
  });
}

}  // namespace

void NearestTarget::view(const double s0[3], MovedView& out) const {
  const Matrix3X& Y = Y_;
  if (out.of == serial_ && out.s0[0] == s0[0] && out.s0[1] == s0[1] && out.s0[2] == s0[2]) return;
  out.of = serial_;
  for (int k = 0; k < 3; ++k) out.s0[k] = s0[k];
  out.order.resize(Y.n);
  for (std::size_t j = 0; j < Y.n; ++j) {
    const double* y = Y.col(j);
    const double z[3] = {y[0] - s0[0], y[1] - s0[1], y[2] - s0[2]};
    out.order[j] = {std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]), j};
  }
  std::sort(out.order.begin(), out.order.end());
  out.norms.resize(Y.n);
  out.points.resize(3 * Y.n);
  out.px.resize(Y.n);
  out.py.resize(Y.n);
  out.pz.resize(Y.n);
  for (std::size_t k = 0; k < Y.n; ++k) {
    out.norms[k] = out.order[k].first;
    const double* y = Y.col(out.order[k].second);
    for (int c = 0; c < 3; ++c) out.points[3 * k + c] = y[c] - s0[c];
    out.px[k] = static_cast<float>(out.points[3 * k]);
    out.py[k] = static_cast<float>(out.points[3 * k + 1]);
    out.pz[k] = static_cast<float>(out.points[3 * k + 2]);
  }
  // A float keeps 24 bits: each coordinate is off by at most 2^-24 of the largest norm.
  out.slack = Y.n == 0 ? 0.0 : out.norms.back() * 1e-6;
}

bool NearestTarget::within(const MovedView& view, const double q[3], double r, bool strict) const {
  const Matrix3X& Y = Y_;
  if (Y.n == 0 || !(r >= 0.0)) return false;
  const double z[3] = {q[0] - view.s0[0], q[1] - view.s0[1], q[2] - view.s0[2]};
  const double eta = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
  // |y - q| <= r only if | |y - s0| - |q - s0| | <= r; the margin covers the rounding of both.
  const double margin = (eta + r) * 1e-9 + view.slack;
  const auto first = std::lower_bound(view.norms.begin(), view.norms.end(), eta - r - margin);
  const auto last = std::upper_bound(first, view.norms.end(), eta + r + margin);
  const std::size_t begin = static_cast<std::size_t>(first - view.norms.begin());
  const std::size_t end = static_cast<std::size_t>(last - view.norms.begin());
  const float c[3] = {static_cast<float>(z[0]), static_cast<float>(z[1]), static_cast<float>(z[2])};
  const float width = static_cast<float>(r * (1.0 + 1e-6) + margin + eta * 1e-6);
  const float w[3] = {width, width, width};
  // The tree's test, to the bit: the squared distance summed as it sums it.
  const double r2 = strict ? std::nextafter(r * r, 0.0) : r * r;
  return scanBox(view, begin, end, c, w, [&](std::size_t j) {
    return squaredDistance(q, Y.col(view.order[j].second)) <= r2;
  });
}

bool NearestTarget::nearMovedCap(const MovedView& view, const double a[3], double rho,
                                 const Cone& cone, double tol, const Offsets* offsets) const {
  if (view.norms.empty() || !(tol >= 0.0)) return false;
  const auto first = std::lower_bound(view.norms.begin(), view.norms.end(), rho - tol);
  const auto last = std::upper_bound(first, view.norms.end(), rho + tol);
  if (offsets != nullptr) {
    return scanMovedCap(view, first, last, a, rho, cone, tol, *offsets,
                        [](std::size_t) { return true; });
  }
  constexpr std::ptrdiff_t kScan = 64;
  if (last - first > kScan) return nearMovedCap(view.s0, a, rho, cone, tol, offsets);
  for (auto it = first; it != last; ++it) {
    const std::size_t k = static_cast<std::size_t>(it - view.norms.begin());
    const double* z = &view.points[3 * k];
    const double eta = *it;
    // The offsets' test in the view's frame, the cheaper first: y - q = z - (q - s0),
    // q - s0 = rho·a.
    const double d[3] = {z[0] - rho * a[0], z[1] - rho * a[1], z[2] - rho * a[2]};
    if (!inOffsets(d, offsets)) continue;
    const double along = eta > 0.0 ? (a[0] * z[0] + a[1] * z[1] + a[2] * z[2]) / eta : 1.0;
    if (nearRim(eta, along, rho, cone, tol)) return true;
  }
  return false;
}

bool NearestTarget::collectMovedCap(const MovedView& view, const double a[3], double rho,
                                    const Cone& cone, double tol, const Offsets& offsets,
                                    std::vector<Seen>& out, std::size_t most) const {
  if (view.norms.empty() || !(tol >= 0.0)) return true;
  const auto first = std::lower_bound(view.norms.begin(), view.norms.end(), rho - tol);
  const auto last = std::upper_bound(first, view.norms.end(), rho + tol);
  const std::size_t before = out.size();
  return !scanMovedCap(view, first, last, a, rho, cone, tol, offsets,
                       [&view, &out, before, most](std::size_t j) {
                         const double* z = &view.points[3 * j];
                         out.push_back({view.order[j].second, {z[0], z[1], z[2]}, view.norms[j]});
                         return out.size() - before > most;
                       });
}

bool NearestTarget::collectMovedCap(const double s0[3], const double a[3], double rho,
                                    const Cone& cone, double tol, const Offsets& offsets,
                                    std::vector<Seen>& out, std::size_t most) const {
  if (norms_.empty() || !(tol >= 0.0)) return true;
  const double ball = (rho * cone.chord + tol) * (1.0 + 1e-12);
  const double q[3] = {s0[0] + rho * a[0], s0[1] + rho * a[1], s0[2] + rho * a[2]};
  double lower, upper;
  distanceBounds(q, lower, upper);
  if (lower > ball) return true;
  const Matrix3X& Y = Y_;
  const std::size_t before = out.size();
  // Each point the cap's test accepts is taken, and the descent goes on up to the most.
  const auto take = [&](const double* y, const double* z, double eta, double along) {
    const double d[3] = {y[0] - offsets.q[0], y[1] - offsets.q[1], y[2] - offsets.q[2]};
    if (!inOffsets(d, &offsets) || !nearRimOfBox(z, eta, along, a, rho, cone, offsets)) {
      return false;
    }
    out.push_back({static_cast<std::size_t>(y - Y.data) / 3, {z[0], z[1], z[2]}, eta});
    return out.size() - before > most;
  };
  AnyNearCap<decltype(take)> result(Y, s0, a, rho, cone, tol, ball * ball, take);
  searchShell(result, q, s0, rho, tol);
  return !result.found();
}

std::size_t NearestTarget::bytes() const {
  return treeBytes() + grid_.capacity() * sizeof(float) +
         nearestOf_.capacity() * sizeof(std::uint32_t) +
         (norms_.capacity() + directions_.capacity() + points_.capacity()) * sizeof(double);
}

std::size_t NearestTarget::treeBytes() const {
  // The tree's nodes (about two per leaf) and its permutation of the points.
  const std::size_t n = Y_.n;
  return sizeof(Tree) + n * sizeof(std::size_t) + (2 * n / Tree::kLeafSize + 1) * 64 +
         tree_->caps.bytes();
}

}  // namespace reg::search
