#include "reg/rotation/mcirc_indexation.h"

#include <cmath>
#include <memory>
#include <new>

#include <algorithm>
#include <atomic>
#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif
#include "reg/geometry/geometry.h"
#include "reg/geometry/reg_rtree.h"
#include "reg/rotation/rotation_region.h"
#include "reg/search/control.h"

namespace reg::search {

namespace {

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

// A point closer to the origin than this fraction of the extent of the sets (the largest norm of a
// point of X or Y) has no direction worth the name: its coordinates carry rounding errors of the
// order of the extent times the epsilon (a shifted or rotated set), which its unit vector magnifies
// by 1/|p|. Every sweep treats such a point as lying at the origin, where it matches by norm alone.
// Relative, so that a problem and the same problem scaled have the same answer.
constexpr double kOriginNorm = 1e-12;

// The flat caps and groups of a slot with `caps` patches, added to `e`.
void countSlot(std::size_t caps, IndexEstimate& e) {
  if (caps == 0) return;
  ++e.trees;
  e.patches += caps;
  if (caps <= detail::kFlatCapLimit) {
    e.flatCaps += caps;
    e.groups += (caps + detail::kCapGroupSize - 1) / detail::kCapGroupSize;
  } else {
    ++e.treePoints;
    e.treePatches += caps;
  }
}

// A key that keeps nearby directions close: the face of the cube [-1, 1]³ that u points
// through, then the cell of a 32 x 32 grid on it, its two coordinates' bits interleaved.
std::uint32_t directionKey(double x, double y, double z) {
  const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  int face;
  double a, b, m;
  if (ax >= ay && ax >= az) {
    face = x >= 0 ? 0 : 1;
    a = y, b = z, m = ax;
  } else if (ay >= az) {
    face = y >= 0 ? 2 : 3;
    a = x, b = z, m = ay;
  } else {
    face = z >= 0 ? 4 : 5;
    a = x, b = y, m = az;
  }
  const auto cell = [m](double t) {
    const int i = static_cast<int>((t / m + 1.0) * 16.0);
    return static_cast<std::uint32_t>(i < 0 ? 0 : i > 31 ? 31 : i);
  };
  const std::uint32_t i = cell(a), j = cell(b);
  std::uint32_t z2 = 0;
  for (int bit = 0; bit < 5; ++bit)
    z2 |= ((i >> bit) & 1u) << (2 * bit) | ((j >> bit) & 1u) << (2 * bit + 1);
  return static_cast<std::uint32_t>(face) << 10 | z2;
}

// A point of Y with its closed window [k0, k1] of sorted norms of X and its unit direction.
struct YEntry {
  std::uint32_t key;
  std::uint32_t j;
  int k0, k1;
  double ny;
  Vector3 d;
};

// The windows of the points of Y over the sorted norms of X, the points sorted by directionKey
// (equal keys in Y order), and which slots (sorted points of X) some window covers.
struct Windows {
  std::vector<YEntry> ys;
  std::vector<char> indexed;
  int count = 0;        // indexed slots
  double origin = 0.0;  // norms at or below it count as the origin (kOriginNorm of the extent)
  IndexEstimate size;   // of the index to build, for reserving its arrays
};

// Only points whose norms differ by at most th can match, found as the window [ny - th, ny + th]
// of the sorted norms.
void collectWindows(const Matrix3X& Y, double th, const double* norms, int count,
                    SearchControl* control, Windows& out) {
  const std::size_t n = static_cast<std::size_t>(count);
  double extent = count > 0 ? norms[count - 1] : 0.0;  // the norms are sorted
  for (std::size_t j = 0; j < Y.n; ++j) {
    const double* y = Y.col(j);
    extent = std::max(extent, std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]));
  }
  out.origin = kOriginNorm * extent;
  out.ys.reserve(Y.n);
  for (std::size_t j = 0; j < Y.n; ++j) {
    if (control != nullptr && (j & 7) == 0 && control->check()) return;
    const double* y = Y.col(j);
    const double ny = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
    // The closed window of sorted norms by bisection of the sorted array: no allocation, since the
    // 6-DOF searches sweep on pool threads, which must not call the host's allocator.
    const int k0 = static_cast<int>(std::lower_bound(norms, norms + count, ny - th) - norms);
    const int k1 = static_cast<int>(std::upper_bound(norms, norms + count, ny + th) - norms) - 1;
    if (k0 > k1) continue;
    YEntry e{0, static_cast<std::uint32_t>(j), k0, k1, ny, {0.0, 0.0, 0.0}};
    if (ny > out.origin) {
      e.d = Vector3{y[0] / ny, y[1] / ny, y[2] / ny};
      e.key = directionKey(e.d.x, e.d.y, e.d.z);
    }
    out.ys.push_back(e);
  }
  std::sort(out.ys.begin(), out.ys.end(), [](const YEntry& a, const YEntry& b) {
    return a.key != b.key ? a.key < b.key : a.j < b.j;
  });
  // Which slots a window covers, by a difference array over the windows.
  std::vector<std::ptrdiff_t> diff(n + 1, 0);
  for (const YEntry& e : out.ys) {
    ++diff[static_cast<std::size_t>(e.k0)];
    --diff[static_cast<std::size_t>(e.k1) + 1];
  }
  out.indexed.assign(n, 0);
  std::ptrdiff_t running = 0;
  for (std::size_t k = 0; k < n; ++k) {
    running += diff[k];
    if (running > 0) {
      out.indexed[k] = 1;
      ++out.count;
      countSlot(static_cast<std::size_t>(running), out.size);
    }
  }
}

// Hands every indexed slot k, in ascending order, its caps to add(k, full, caps, count): one cap
// per point of Y whose window covers k, in the order of w.ys, so that nearby directions stay
// together. A slot matches every rotation (`full`) when y is at the origin (then |x| <= th by the
// window), when x is at the origin (then |y| <= th), or when |x| + |y| <= th (the cosine of the
// patch angle is at or below -1). Slot by slot, the caps of one slot at a time: a sweep holds no
// copy of all the caps, and one the control stops early has built only the slots before.
template <class Add>
void forEachSlot(const Windows& w, double th, const double* norms, int count,
                 SearchControl* control, Add add) {
  const std::size_t m = w.ys.size();
  // The points of Y by window start and by window end; `active` holds, in w.ys order, the
  // points whose windows cover the current slot.
  std::vector<std::uint32_t> byOpen(m), byClose(m);
  for (std::size_t e = 0; e < m; ++e) byOpen[e] = byClose[e] = static_cast<std::uint32_t>(e);
  std::stable_sort(byOpen.begin(), byOpen.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return w.ys[a].k0 < w.ys[b].k0; });
  std::stable_sort(byClose.begin(), byClose.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return w.ys[a].k1 < w.ys[b].k1; });
  std::vector<std::uint32_t> active;
  std::vector<detail::FlatCap> caps;
  std::size_t open = 0, close = 0;
  for (int k = 0; k < count; ++k) {
    if (control != nullptr && (k & 7) == 0 && control->check()) return;
    for (; open < m && w.ys[byOpen[open]].k0 <= k; ++open) {
      active.insert(std::lower_bound(active.begin(), active.end(), byOpen[open]), byOpen[open]);
    }
    for (; close < m && w.ys[byClose[close]].k1 < k; ++close) {
      active.erase(std::lower_bound(active.begin(), active.end(), byClose[close]));
    }
    if (!w.indexed[static_cast<std::size_t>(k)]) continue;
    caps.clear();
    bool full = false;
    for (std::size_t a = 0; a < active.size() && !full; ++a) {
      const YEntry& e = w.ys[active[a]];
      if (e.ny <= w.origin || norms[k] <= w.origin) {
        full = true;
        break;
      }
      const double alpha = geometry::circleIntersectionAngle(norms[k], e.ny, th);
      if (alpha < 0) {
        full = true;
        break;
      }
      double sa, ca;
      reg::sincos(alpha, &sa, &ca);
      caps.push_back(detail::FlatCap{e.d.x, e.d.y, e.d.z, ca, sa, alpha});
    }
    add(k, full, caps.data(), full ? 0 : caps.size());
  }
}

}  // namespace

namespace {
// A sweep the calling thread's control cut short: what it collected is dropped at once, since
// no bound may rest on it.
bool stoppedSweep() {
  const SearchControl* control = controlOf(nullptr);
  return control != nullptr && control->stopped();
}
}  // namespace

std::size_t IndexEstimate::bytes() const {
  // Per indexed point: its direction, caps record, tree pointer and hint.
  constexpr std::size_t perPoint =
      3 * sizeof(double) + MCircIndexation<RotationSearchSpaceRegion3DOFS8>::kPointBytes;
  constexpr std::size_t perTree = sizeof(RTree) + 16 + RTree::kLeafBytes + 8 * sizeof(double);
  // Per patch, a share of a leaf about half full: enough for the inner nodes too.
  constexpr std::size_t perTreePatch = RTree::kLeafBytes * 2 / RTree::kCapacity;
  return trees * perPoint + flatCaps * sizeof(detail::FlatCap) +
         groups * MCircIndexation<RotationSearchSpaceRegion3DOFS8>::kGroupBytes +
         treePoints * perTree + treePatches * perTreePatch;
}

IndexEstimate estimateIndex(const Matrix3X& X, const Matrix3X& Y, double th) {
  std::vector<double> nx(X.n);
  for (std::size_t i = 0; i < X.n; ++i) {
    const double* x = X.col(i);
    nx[i] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  std::sort(nx.begin(), nx.end());
  // The sweep's window [|y| - th, |y| + th] over the sorted norms of X, for every point of Y;
  // cover[k]: windows opening minus windows closing at sorted position k.
  std::vector<long long> cover(X.n + 1, 0);
  for (std::size_t j = 0; j < Y.n; ++j) {
    const double* y = Y.col(j);
    const double ny = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
    const auto lo = std::lower_bound(nx.begin(), nx.end(), ny - th) - nx.begin();
    const auto hi = std::upper_bound(nx.begin(), nx.end(), ny + th) - nx.begin();
    if (hi <= lo) continue;
    ++cover[static_cast<std::size_t>(lo)];
    --cover[static_cast<std::size_t>(hi)];
  }
  IndexEstimate e;
  long long open = 0;
  for (std::size_t k = 0; k < X.n; ++k) {
    open += cover[k];
    countSlot(static_cast<std::size_t>(open), e);
  }
  return e;
}

template <class SSR>
std::size_t MCircIndexation<SSR>::bytes() const {
  std::size_t b = dirs.capacity() * sizeof(double) + points.capacity() * sizeof(PointCaps) +
                  groups.capacity() * sizeof(CapGroup) + caps.capacity() * sizeof(detail::FlatCap) +
                  screens.capacity() * sizeof(CapScreen) + trees.capacity() * sizeof(void*) +
                  static_cast<std::size_t>(indexed) * sizeof(std::uint32_t);
  for (const std::unique_ptr<RTree>& t : trees) {
    if (t) b += sizeof(RTree) + 16 + t->bytes();
  }
  return b;
}

template <class SSR>
MCircIndexation<SSR>::MCircIndexation(const Matrix3X& X_, const Matrix3X& Y_, double th_)
    : X(X_), Y(Y_), th(th_) {}

template <class SSR>
MCircIndexation<SSR>::~MCircIndexation() = default;

// The arrays grow as vectors do (doubling) but never past the sizes the sweep will reach, so that
// the index ends up holding exactly what IndexEstimate counts, while a sweep that a stop cuts
// short has allocated no more than twice what it built.
template <class SSR>
void MCircIndexation<SSR>::reserveIndex(const IndexEstimate& size) {
  finalCaps_ = size.flatCaps;
  finalGroups_ = size.groups;
}

namespace {
template <class V>
void growTo(V& v, std::size_t extra, std::size_t final) {
  const std::size_t needed = v.size() + extra;
  if (needed <= v.capacity()) return;
  v.reserve(std::max(needed, std::min(final, std::max<std::size_t>(2 * v.capacity(), 64))));
}
}  // namespace

template <class SSR>
void MCircIndexation<SSR>::clearIndex(int count) {
  const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
  trees.clear();
  dirs.clear();
  points.clear();
  groups.clear();
  caps.clear();
  screens.clear();
  trees.resize(n);  // null but for the points whose caps overflow the flat groups
  dirs.resize(3 * n);
  points.resize(n);
}

// The bounding cap of a group: centre the normalised mean of its members' centres, radius the
// largest angle from it to a member's centre plus that member's radius, rounded up by kCapSlack
// in the angle (acos carries a few units of rounding).
//
// A point with more than kFlatCapLimit caps is answered by an R-tree of its projected caps
// instead, built here: the only trees the evaluator keeps.
template <class SSR>
void MCircIndexation<SSR>::addIndexed(std::size_t pos, const double* x, double norm, bool full,
                                      const detail::FlatCap* first, std::size_t count) {
  PointCaps pc;
  pc.full = full;
  pc.flat = !full && count <= detail::kFlatCapLimit;
  for (std::size_t i = 0; i < count && !full; ++i) {
    pc.maxAngle = std::max(pc.maxAngle, first[i].angle);
  }
  if (pc.flat) {
    const std::size_t size = detail::kCapGroupSize;
    pc.groupBegin = static_cast<std::uint32_t>(groups.size());
    for (std::size_t g = 0; g < count; g += size) {
      const std::size_t end = std::min(count, g + size);
      double cx = 0, cy = 0, cz = 0;
      for (std::size_t i = g; i < end; ++i) {
        cx += first[i].x;
        cy += first[i].y;
        cz += first[i].z;
      }
      const double cn = std::sqrt(cx * cx + cy * cy + cz * cz);
      CapGroup group{1.0, 0.0, 0.0, -1.0, 0.0, kPi, 0, 0};
      if (cn > 1e-6) {
        group.x = cx / cn, group.y = cy / cn, group.z = cz / cn;
        double radius = 0.0;
        for (std::size_t i = g; i < end; ++i) {
          const detail::FlatCap& c = first[i];
          const double d =
              std::min(1.0, std::max(-1.0, group.x * c.x + group.y * c.y + group.z * c.z));
          radius = std::max(radius, std::acos(d) + c.angle + 1e-9);
        }
        group.radius = std::min(radius, kPi);
        group.cosRadius = std::cos(group.radius);
        group.sinRadius = std::sin(group.radius);
      }
      group.begin = static_cast<std::uint32_t>(caps.size() + g);
      group.end = static_cast<std::uint32_t>(caps.size() + end);
      growTo(groups, 1, finalGroups_);
      groups.push_back(group);
      CapScreen screen;
      for (std::size_t lane = 0; lane < size; ++lane) {
        const detail::FlatCap& c = first[g + lane < end ? g + lane : g];
        screen.x[lane] = static_cast<float>(c.x);
        screen.y[lane] = static_cast<float>(c.y);
        screen.z[lane] = static_cast<float>(c.z);
        screen.cosAngle[lane] = static_cast<float>(c.cosAngle);
        screen.sinAngle[lane] = static_cast<float>(c.sinAngle);
      }
      growTo(screens, 1, finalGroups_);
      screens.push_back(screen);
    }
    pc.groupEnd = static_cast<std::uint32_t>(groups.size());
    growTo(caps, count, finalCaps_);
    caps.insert(caps.end(), first, first + count);
  } else if (!full) {
    std::unique_ptr<RTree> tree(new RTree);
    for (std::size_t i = 0; i < count; ++i)
      tree->addPatch(Vector3{first[i].x, first[i].y, first[i].z}, first[i].angle);
    trees[pos] = std::move(tree);
  }
  points[pos] = pc;
  for (std::size_t c = 0; c < 3; ++c) dirs[3 * pos + c] = x[c] / norm;
}

template <class SSR>
void MCircIndexation<SSR>::finishIndex() {
  hints = std::make_unique<std::atomic<std::uint32_t>[]>(points.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    const PointCaps& pc = points[k];
    hints[k].store(pc.flat && pc.groupBegin != pc.groupEnd ? groups[pc.groupBegin].begin : 0,
                   std::memory_order_relaxed);
  }
}

// The sweeps allocate from the C++ heap only: nested searches run them on pool threads, which
// must not call the host's allocator.
// An allocation that fails while indexing ends the search as its memory limit does (when a control
// watches it): the index is dropped like that of a stopped sweep, which the drivers check.
template <class SSR>
int MCircIndexation<SSR>::sweep() {
  try {
    return sweepAll();
  } catch (const std::bad_alloc&) {
    if (!stopForMemory(controlOf(nullptr))) throw;
    clearIndex(0);
    indexed = 0;
    return 0;
  }
}

template <class SSR>
int MCircIndexation<SSR>::sweep(const int* list, int count, std::vector<bool>& mask) {
  try {
    return sweepList(list, count, mask);
  } catch (const std::bad_alloc&) {
    if (!stopForMemory(controlOf(nullptr))) throw;
    clearIndex(0);
    indexed = 0;
    for (std::size_t p = 0; p < mask.size() && p < static_cast<std::size_t>(count); ++p) {
      mask[p] = false;
    }
    return 0;
  }
}

template <class SSR>
int MCircIndexation<SSR>::sweepAll() {
  const std::size_t n = X.n;
  std::vector<double> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* x = X.col(i);
    norms[i] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  const std::vector<std::size_t> perm = sortByNorm(norms);  // sorted k is X[perm[k]]
  // Large sets take seconds to index: the calling thread's control may end the sweep early,
  // leaving an index that is no ground for bounds (the drivers check).
  SearchControl* control = controlOf(nullptr);
  Windows w;
  collectWindows(Y, th, norms.data(), static_cast<int>(n), control, w);
  clearIndex(stoppedSweep() ? 0 : w.count);
  if (!stoppedSweep()) {
    reserveIndex(w.size);
    std::uint32_t pos = 0;  // the indexed points in ascending order of norm
    forEachSlot(w, th, norms.data(), static_cast<int>(n), control,
                [&](int k, bool full, const detail::FlatCap* slotCaps, std::size_t c) {
                  const std::size_t s = static_cast<std::size_t>(k);
                  addIndexed(pos++, X.col(perm[s]), norms[s], full, slotCaps, c);
                });
  }
  if (stoppedSweep()) {
    clearIndex(0);
    indexed = 0;
    return 0;
  }
  indexed = w.count;
  finishIndex();
  return indexed;
}

template <class SSR>
int MCircIndexation<SSR>::sweepList(const int* list, int count, std::vector<bool>& mask) {
  const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 0);
  std::vector<double> norms(n);
  for (std::size_t p = 0; p < n; ++p) {
    const double* x = X.col(static_cast<std::size_t>(list[p]));
    norms[p] = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  const std::vector<std::size_t> perm = sortByNorm(norms);  // sorted k is list entry perm[k]
  SearchControl* control = controlOf(nullptr);
  Windows w;
  collectWindows(Y, th, norms.data(), static_cast<int>(n), control, w);
  clearIndex(stoppedSweep() ? 0 : w.count);
  if (!stoppedSweep()) {
    reserveIndex(w.size);
    // The indexed points in list order: at[p] is the index position of list entry p.
    std::vector<std::uint32_t> at(n, 0);
    std::vector<std::size_t> inv(n);  // inv[p]: the sorted position of list entry p
    for (std::size_t k = 0; k < n; ++k) inv[perm[k]] = k;
    std::uint32_t pos = 0;
    for (std::size_t p = 0; p < n; ++p) {
      mask[p] = w.indexed[inv[p]] != 0;
      at[p] = pos;
      if (mask[p]) ++pos;
    }
    forEachSlot(w, th, norms.data(), static_cast<int>(n), control,
                [&](int k, bool full, const detail::FlatCap* slotCaps, std::size_t c) {
                  const std::size_t p = perm[static_cast<std::size_t>(k)];
                  addIndexed(at[p], X.col(static_cast<std::size_t>(list[p])),
                             norms[static_cast<std::size_t>(k)], full, slotCaps, c);
                });
  }
  if (stoppedSweep()) {
    clearIndex(0);
    indexed = 0;
    for (std::size_t p = 0; p < n; ++p) mask[p] = false;
    return 0;
  }
  indexed = w.count;
  finishIndex();
  return indexed;
}

// The upper bounds compare lwbnd with counts as signed numbers: a search asked to beat a negative
// quality must prune nothing, so that it returns the true optimum.
template <class SSR>
struct MCircIndexation<SSR>::Query {
  double R[9];
  double delta;     // the cube's uncertainty angle
  double cotHalf;   // cot(δ/2), for the trees
  double cosDelta;  // cos δ and sin δ, for the flat caps
  double sinDelta;
  // Lower bounds ask whether the centre rotation itself matches (a point query, δ = 0), and their
  // flat test errs towards "no", so that the count is one actually reached.
  bool point;
  double slack;  // subtracted from the cosine a member must reach

  float cosDeltaF, sinDeltaF;  // the same in single precision, for the screens

  Query(const SSR& region, bool pointQuery)
      : delta(pointQuery ? 0.0 : region.uncertaintyAngle()), point(pointQuery) {
    rotationMatrix(region.centreRotation(), R);
    cotHalf = cotHalfAngle(delta);
    cosDelta = std::cos(delta);
    sinDelta = std::sin(delta);
    cosDeltaF = static_cast<float>(cosDelta);
    sinDeltaF = static_cast<float>(sinDelta);
    slack = pointQuery ? -kCapSlack : kCapSlack;
  }
};

// The rotated direction of a point in single precision.
template <class SSR>
struct MCircIndexation<SSR>::ScreenQuery {
  float x, y, z;
};

// The lanes (bit i for lane i < count) of a group whose caps may meet the query cap: the test of
// meets() in single precision, less kScreenSlack. Every input (unit vectors, cosines and sines) is
// at most 1 in size and rounded by at most u = 2^-24 relative; with the rounding of each product
// and sum, the dot product is off by at most 5u |u||v| and the bound by at most 4u (by Cauchy-
// Schwarz on (cos α, sin α) and (cos δ, sin δ)), together under 6e-7, far below kScreenSlack. So
// every cap the double test passes, the screen passes too, and the answer stays the double test's.
template <class SSR>
unsigned MCircIndexation<SSR>::screenGroup(const CapScreen& s, const ScreenQuery& v, const Query& q,
                                           std::uint32_t count) {
  constexpr std::uint32_t size = detail::kCapGroupSize;
  unsigned mask = 0;
#if defined(__SSE2__) || defined(_M_X64)
  const __m128 vx = _mm_set1_ps(v.x), vy = _mm_set1_ps(v.y), vz = _mm_set1_ps(v.z);
  const __m128 cd = _mm_set1_ps(q.cosDeltaF), sd = _mm_set1_ps(q.sinDeltaF);
  const __m128 slack = _mm_set1_ps(kScreenSlack);
  for (std::uint32_t i = 0; i < size; i += 4) {
    const __m128 dot = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(_mm_load_ps(s.x + i), vx), _mm_mul_ps(_mm_load_ps(s.y + i), vy)),
        _mm_mul_ps(_mm_load_ps(s.z + i), vz));
    const __m128 bound = _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(_mm_load_ps(s.cosAngle + i), cd),
                                               _mm_mul_ps(_mm_load_ps(s.sinAngle + i), sd)),
                                    slack);
    mask |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(dot, bound))) << i;
  }
#else
  for (std::uint32_t i = 0; i < size; ++i) {
    const float dot = s.x[i] * v.x + s.y[i] * v.y + s.z[i] * v.z;
    const float bound = s.cosAngle[i] * q.cosDeltaF - s.sinAngle[i] * q.sinDeltaF - kScreenSlack;
    mask |= static_cast<unsigned>(dot >= bound) << i;
  }
#endif
  return count >= 32 ? mask : mask & ((1u << count) - 1u);
}

// Two caps C(u, α) and C(v, δ) meet exactly when the angle between u and v is at most α + δ, that
// is when u·v >= cos(α + δ) = cos α cos δ - sin α sin δ, as long as α + δ <= π; beyond, the
// formula wraps around (it gives cos(2π - α - δ)) while every pair meets. The dot product and the
// cosine each carry a few units of rounding; kCapSlack lets the test err only towards "meets",
// which keeps the bound an upper bound. Near π the cosine is flat, so the test is used only up to
// kNearPi: a query whose δ brings the point's largest cap to kNearPi meets that cap (the angle
// between two directions is at most π), an answer at most 1e-7 in angle too generous. Below
// kNearPi the test errs by at most (kCapSlack + rounding) / sin(α + δ) < 1e-7 in angle.
template <class SSR>
bool MCircIndexation<SSR>::meets(int k, const Query& q) const {
  const PointCaps& pc = points[static_cast<std::size_t>(k)];
  if (pc.full) return true;
  const Vector3 v = rotate(q.R, dir(k));
  if (!pc.flat) {
    const RTree& tree = *trees[static_cast<std::size_t>(k)];
    return q.point ? tree.matchPoint(v) : tree.matchPatch(v, q.delta, q.cotHalf);
  }
  // Point queries (δ = 0) never wrap: the test of a cap near π errs towards "no" there as well.
  if (!q.point && pc.maxAngle + q.delta >= kNearPi) return true;
  const auto hit = [&](const detail::FlatCap& c) {
    return c.x * v.x + c.y * v.y + c.z * v.z >=
           c.cosAngle * q.cosDelta - c.sinAngle * q.sinDelta - q.slack;
  };
  // The cap that answered last time for this point answers most queries of nearby cubes at once.
  // Which cap answers does not change the answer, so threads may overwrite each other's hints.
  std::atomic<std::uint32_t>& hint = hints[static_cast<std::size_t>(k)];
  const std::uint32_t h = hint.load(std::memory_order_relaxed);
  if (hit(caps[h])) return true;
  const ScreenQuery vf{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
  // A group whose bounding cap reaches kNearPi cannot be ruled out by the test and is scanned; a
  // group is skipped only when the query clearly misses its bounding cap.
  for (std::uint32_t g = pc.groupBegin; g != pc.groupEnd; ++g) {
    const CapGroup& group = groups[g];
    if (group.radius + q.delta < kNearPi &&
        group.x * v.x + group.y * v.y + group.z * v.z <
            group.cosRadius * q.cosDelta - group.sinRadius * q.sinDelta - kCapSlack) {
      continue;
    }
    // The screen passes every cap the exact test could pass; the exact test decides among them.
    for (unsigned mask = screenGroup(screens[g], vf, q, group.end - group.begin); mask != 0;
         mask &= mask - 1) {
      unsigned lane = 0;
      while (((mask >> lane) & 1u) == 0) ++lane;
      const std::uint32_t i = group.begin + lane;
      if (hit(caps[i])) {
        hint.store(i, std::memory_order_relaxed);
        return true;
      }
    }
  }
  return false;
}

// The bounds visit the points in index order, but the cap a point tries first lies anywhere in its
// stretch of `caps`, a jump the hardware cannot foresee: its line is asked for a few points ahead.
template <class SSR>
void MCircIndexation<SSR>::prefetch(int k) const {
  const std::uint32_t h = hints[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
#if defined(__GNUC__)
  __builtin_prefetch(caps.data() + h);
#elif defined(_M_X64)
  _mm_prefetch(reinterpret_cast<const char*>(caps.data() + h), _MM_HINT_T0);
#endif
}

template <class SSR>
int MCircIndexation<SSR>::evalUpperBound(SSR region, int lwbnd) const {
  if (indexed == 0 || indexed <= lwbnd) return 0;
  const Query q(region, false);
  int c = 0;
  for (int k = 0; k < indexed; ++k) {
    if (k + kAhead < indexed) prefetch(k + kAhead);
    c += meets(k, q) ? 1 : 0;
    // Even if every remaining point passed, the bound would stay at or below lwbnd.
    if (c + (indexed - (k + 1)) <= lwbnd) break;
  }
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalUpperBound(SSR region, int lwbnd, const int* list, int count,
                                         std::vector<bool>& mask) const {
  if (count <= 0 || count <= lwbnd) return 0;
  const Query q(region, false);
  int c = 0;
  for (int p = 0; p < count; ++p) {
    if (p + kAhead < count) prefetch(list[p + kAhead]);
    const bool r = meets(list[p], q);
    mask[p] = r;
    c += r ? 1 : 0;
    if (c + (count - (p + 1)) <= lwbnd) break;
  }
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region) const {
  if (indexed == 0) return 0;
  const Query q(region, true);
  int c = 0;
  for (int k = 0; k < indexed; ++k) c += meets(k, q) ? 1 : 0;
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region, const int* list, int count) const {
  const Query q(region, true);
  int c = 0;
  for (int p = 0; p < count; ++p) c += meets(list[p], q) ? 1 : 0;
  return c;
}

template <class SSR>
int MCircIndexation<SSR>::evalLowerBound(SSR region, const int* list, int count,
                                         std::vector<bool>& mask) const {
  const Query q(region, true);
  int c = 0;
  for (int p = 0; p < count; ++p) {
    const bool r = meets(list[p], q);
    mask[p] = r;
    c += r ? 1 : 0;
  }
  return c;
}

template class MCircIndexation<RotationSearchSpaceRegion3DOFS8>;

}  // namespace reg::search
