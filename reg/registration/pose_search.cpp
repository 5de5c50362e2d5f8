#include "reg/registration/pose_search.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/local_search_6dof.h"
#include "reg/registration/nearest_index.h"
#include "reg/registration/pose_polish.h"
#include "reg/registration/registration_detail.h"
#include "reg/rotation/rotation_region.h"
#include "reg/search/best_first.h"
#include "reg/search/bnb_search.h"
#include "reg/search/control.h"
#include "reg/translation/nearest_target.h"

namespace reg::search {

namespace {

using Box = TranslationSearchSpaceRegion3DOF;
using Cube = RotationSearchSpaceRegion3DOFS8;

// Sub-regions are dyadic: level l of an axis cuts the start interval into 2^l equal cells, and a
// region stores its cell numbers and levels, not its bounds (36 bytes instead of 104). Bounds are
// computed from them by one formula, so neighbouring cells share their bound to the bit and tile
// their parent. Thirty levels take a rotation cube to 6e-9 rad and a box to 1e-9 of its start
// size, far below any threshold the front door accepts.
constexpr int kMaxLevel = 30;

struct Region {
  std::uint32_t r[3];  // rotation cell per axis
  std::uint32_t t[3];  // translation cell per axis
  std::uint8_t rl;     // rotation level
  std::uint8_t tl;     // translation level
  int upbnd;           // no transform of the region matches more points
  int centre;          // the quality of its centre transform (when upbnd beat the best)
};

double cellBound(double lo, double side, std::uint32_t cell, int level) {
  return lo + side * std::ldexp(static_cast<double>(cell), -level);
}

// The start cube and box, and the regions' bounds from their cells.
struct Frame {
  Cube cube0 = Cube::whole();
  Box box0;
  bool active[3];  // an axis of the box with no extent is never divided

  explicit Frame(const Box& box) : box0(box) {
    active[0] = box.hi.x > box.lo.x;
    active[1] = box.hi.y > box.lo.y;
    active[2] = box.hi.z > box.lo.z;
  }

  Cube cube(const Region& s) const {
    const double side = cube0.hi.x - cube0.lo.x;
    Cube c;
    c.lo = {cellBound(cube0.lo.x, side, s.r[0], s.rl), cellBound(cube0.lo.y, side, s.r[1], s.rl),
            cellBound(cube0.lo.z, side, s.r[2], s.rl)};
    c.hi = {cellBound(cube0.lo.x, side, s.r[0] + 1, s.rl),
            cellBound(cube0.lo.y, side, s.r[1] + 1, s.rl),
            cellBound(cube0.lo.z, side, s.r[2] + 1, s.rl)};
    return c;
  }

  Box box(const Region& s) const {
    const double lo[3] = {box0.lo.x, box0.lo.y, box0.lo.z};
    const double hi[3] = {box0.hi.x, box0.hi.y, box0.hi.z};
    double l[3], h[3];
    for (int k = 0; k < 3; ++k) {
      if (!active[k]) {
        l[k] = lo[k];
        h[k] = hi[k];
        continue;
      }
      const double side = hi[k] - lo[k];
      l[k] = cellBound(lo[k], side, s.t[k], s.tl);
      h[k] = s.t[k] + 1 == (std::uint32_t{1} << s.tl) ? hi[k]
                                                      : cellBound(lo[k], side, s.t[k] + 1, s.tl);
    }
    return {{l[0], l[1], l[2]}, {h[0], h[1], h[2]}};
  }

  bool boxDivisible(const Region& s) const {
    return s.tl < kMaxLevel && (active[0] || active[1] || active[2]);
  }
};

// How a region's translation box reads. Plain: offsets t of the problem's box B, the transform
// R·(x + t), whose rotation about the origin moves a point by up to chord(σ)·|x + t|. Centred:
// offsets s applied after the rotation about the centroid m of X, R·(x - m) + s, that is
// t = R^T·s - m; the rotation then moves a point by chord(σ)·|x - m| only, wherever the box is, at
// the price of the offsets that fall outside B (regions with none inside are dropped). The
// centred reading pays when B is at least as wide as the spread of X about m.
struct Reading {
  bool centred = false;
  Vector3 m{0, 0, 0};
  Box B;

  // The box the search starts from: B, or the offsets R·(m + t) for every R and t of B.
  Box start() const {
    if (!centred) return B;
    double r2 = 0.0;
    for (int k = 0; k < 8; ++k) {
      const double c[3] = {m.x + ((k & 1) ? B.hi.x : B.lo.x), m.y + ((k & 2) ? B.hi.y : B.lo.y),
                           m.z + ((k & 4) ? B.hi.z : B.lo.z)};
      r2 = std::max(r2, c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    }
    const double r = std::sqrt(r2) * (1.0 + 1e-12);
    return {{-r, -r, -r}, {r, r, r}};
  }

  // Whether some rotation R within chord of R0 and some offset of the box s0 ± h (half diagonal
  // d) give an offset R^T·s - m of B (always, plain).
  bool reachesB(const double R0[9], const Vector3& s0, double d, double chord) const {
    if (!centred) return true;
    double back[3];
    offsetOf(R0, s0, back);
    const double lo[3] = {B.lo.x, B.lo.y, B.lo.z}, hi[3] = {B.hi.x, B.hi.y, B.hi.z};
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double out = std::max({lo[k] - back[k], back[k] - hi[k], 0.0});
      d2 += out * out;
    }
    const double norm = std::sqrt(s0.x * s0.x + s0.y * s0.y + s0.z * s0.z);
    // |R^T·s - R0^T·s0| <= chord·|s| + |s - s0| <= chord·(|s0| + d) + d.
    const double reach = (chord * (norm + d) + d) * (1.0 + 1e-12) + 1e-15 * norm;
    return d2 <= reach * reach;
  }

  // The offset of B of the transform (R0, centre c) of a region, and whether it is that
  // transform's own (centred: R0^T·c - m may lie outside B, and is then moved to its nearest
  // point of B).
  Vector3 offset(const double R0[9], const Vector3& c, bool* own) const {
    *own = true;
    if (!centred) return c;
    double t[3];
    offsetOf(R0, c, t);
    const double lo[3] = {B.lo.x, B.lo.y, B.lo.z}, hi[3] = {B.hi.x, B.hi.y, B.hi.z};
    double inB[3];
    for (int k = 0; k < 3; ++k) {
      inB[k] = std::min(std::max(t[k], lo[k]), hi[k]);
      if (inB[k] != t[k]) *own = false;
    }
    return {inB[0], inB[1], inB[2]};
  }

 private:
  // Centred: the offset t = R0^T·s - m of B that the offset s after the rotation R0 stands for.
  void offsetOf(const double R0[9], const Vector3& s, double t[3]) const {
    t[0] = R0[0] * s.x + R0[1] * s.y + R0[2] * s.z - m.x;
    t[1] = R0[3] * s.x + R0[4] * s.y + R0[5] * s.z - m.y;
    t[2] = R0[6] * s.x + R0[7] * s.y + R0[8] * s.z - m.z;
  }
};

// A target too large for views (NearestTarget::kViewPoints) is looked at through its tree, and
// then a grid of distances answers many tests at once or starts them at a near point (see
// NearestTarget): the kitten crops, 3,643 points, bound a quarter more regions a second with it,
// and a grid takes 0.1 s to build on 15 threads. A target with views gains nothing from it (the
// bunny crops, 1,314 points: 4% more processor time with one, in one run of each).
constexpr std::size_t kGridPoints = NearestTarget::kViewPoints;

// One region's bounds. Scratch space is the calling thread's.
class Evaluator {
 public:
  Evaluator(const Matrix3X& X, const NearestTarget& target, double th, const Reading& reading)
      : X_(X), target_(target), th_(th), reading_(reading) {
    const std::size_t n = X.n;
    if (reading.centred) {
      centred_.resize(3 * n);
      const double m[3] = {reading.m.x, reading.m.y, reading.m.z};
      for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) centred_[3 * i + k] = X.col(i)[k] - m[k];
      }
    }
    const Matrix3X P = points();
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = P.col(i);
      for (int k = 0; k < 3; ++k) mean_[k] += x[k] / static_cast<double>(n);
      meanSquare_ += (x[0] * x[0] + x[1] * x[1] + x[2] * x[2]) / static_cast<double>(n);
    }
    // The order the points are tested in: the first kCrowdedFirst as given (boundChildren judges
    // a region by them), then the farthest from the centroid of X first. Those miss most often
    // (their moved caps leave the target), so a region that cannot beat the floor is found out
    // after fewer points; a bound that is not cut short counts every point, in any order.
    std::vector<double> spread(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) d2 += (P.col(i)[k] - mean_[k]) * (P.col(i)[k] - mean_[k]);
      spread[i] = d2;
    }
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    if (reading.centred && n > 1 && target.size() <= NearestTarget::kViewPoints) {
      // Each point's nearest neighbours in X, itself left out, for the partners of groupsApart
      // (with a view of Y only: through the tree they cost more than they save).
      const reg::detail::NearestIndex index(X);
      near_.assign(n * kNear, kNoPoint);
      std::size_t found[kNear + 1];
      double d2[kNear + 1];
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t got = index.neighbours(X.col(i), kNear + 1, found, d2);
        std::size_t k = 0;
        for (std::size_t f = 0; f < got && k < kNear; ++f) {
          if (found[f] != i) near_[i * kNear + k++] = static_cast<std::uint32_t>(found[f]);
        }
      }
    }
    const std::size_t first = std::min<std::size_t>(n, kCrowdedFirst);
    std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(first), order_.end(),
                     [&](std::size_t a, std::size_t b) { return spread[a] > spread[b]; });
  }

  // The upper bound of the region (cube, box): a value not above `floor` once it cannot exceed
  // it. When it does and `centre` is given, *centre receives the quality of the centre transform
  // (see Reading::offset).
  int bound(const Cube& cube, const Box& box, int floor, int* centre) const {
    const int n = static_cast<int>(X_.n);
    if (n <= 0 || floor >= n) return 0;
    const Probe p(cube, box, reading_);
    if (!p.reaches) return 0;
    const bool centred = reading_.centred;
    const Matrix3X P = points();
    thread_local NearestTarget::MovedView view;
    const bool viewed = centred && target_.size() <= NearestTarget::kViewPoints;
    if (viewed) target_.view(p.s0, view);
    thread_local std::vector<double> moved;
    thread_local std::vector<char> hit;
    moved.resize(3 * X_.n);
    hit.resize(X_.n);
    int count = 0;
    for (int at = 0; at < n; ++at) {
      const std::size_t i = order_[static_cast<std::size_t>(at)];
      const double* x = P.col(i);
      bool h;
      if (centred) {
        h = hits(p, x, norm3(x), viewed ? &view : nullptr);
      } else {
        // The cap of R·u about the origin, u = x + c.
        const double u[3] = {x[0] + p.s0[0], x[1] + p.s0[1], x[2] + p.s0[2]};
        double* q = &moved[3 * i];
        rotate(p.R, u, q);
        const double norm = norm3(u);
        const double tol = th_ + p.r;
        if (p.cone.chord * norm <= 0.0 || norm <= 0.0) {
          h = target_.within(q, (tol + p.cone.chord * norm) * (1.0 + 1e-12));
        } else {
          const double a[3] = {q[0] / norm, q[1] / norm, q[2] / norm};
          const NearestTarget::Box seen{p.R, {u[0], u[1], u[2]}, {p.h[0], p.h[1], p.h[2]}, th_};
          h = target_.nearCap(a, norm, p.cone, tol * (1.0 + 1e-12), &seen);
        }
      }
      hit[i] = h ? 1 : 0;
      if (h) ++count;
      // Even if every point left matched, the count would not exceed the floor.
      if (count + (n - 1 - at) <= floor) return count;
    }
    if (centre != nullptr) {
      if (centred) {
        *centre = centreQuality(
            p, [](std::size_t i) { return hit[i] != 0; }, count, floor, viewed ? &view : nullptr);
      } else {
        // The centre transform is the region's: only the points it may match can match.
        int matched = 0;
        for (std::size_t i = 0; i < X_.n; ++i) {
          if (hit[i] && target_.within(&moved[3 * i], th_, true)) ++matched;
        }
        *centre = matched;
      }
    }
    return count;
  }

  // A point of X with more points of Y than this in reach of the parent's test is tested by each
  // child on its own; a region with too many of its first kCrowdedFirst points so is not bounded
  // by boundChildren. Too many: more than half of them when Y is looked at through its tree,
  // three quarters with a view of Y. With a view, the lists of the other points still end most
  // children through the groups (bunny, 500 points, 30% outliers: 28% fewer regions and 16% less
  // time than with more than half); through the tree, the lists cost more than they save (the hippo
  // scans, 4,387 points: 6% more time with three quarters).
  static constexpr std::size_t kCrowded = 32;
  static constexpr int kCrowdedFirst = 16;
  static constexpr std::size_t kPairTests = 32;
  static constexpr std::size_t kPairFirstTests = 4;
  static constexpr std::size_t kPartnerTests = 2;

  // The bounds of the children `kids` of the region `parent`, each as bound() gives it or lower,
  // and the qualities of the centres of those above the floor: a point of X that no point of Y
  // passes the parent's test for matches under none of the children's transforms, and for the
  // others the parent's test picks out the few points of Y the children's tests need to look at.
  // Y is thus looked at once per point for all the children instead of once per child. For the
  // centred reading; false otherwise, and the caller bounds each child.
  bool boundChildren(const Frame& frame, const Region& parent, Region* kids, std::size_t count,
                     int floor) const {
    if (!reading_.centred || count > 8) return false;
    const bool viewed = target_.size() <= NearestTarget::kViewPoints;
    const int n = static_cast<int>(X_.n);
    for (std::size_t k = 0; k < count; ++k) {
      kids[k].upbnd = 0;
      kids[k].centre = INT_MIN;
    }
    if (n <= 0 || floor >= n) return true;
    const Probe top(frame.cube(parent), frame.box(parent), reading_);
    Probe probes[8];
    int counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned live = 0;
    for (std::size_t k = 0; k < count; ++k) {
      probes[k] = Probe(frame.cube(kids[k]), frame.box(kids[k]), reading_);
      if (probes[k].reaches) live |= 1u << k;
    }
    thread_local NearestTarget::MovedView view;
    std::vector<unsigned char>& masks = masks_();
    thread_local std::vector<NearestTarget::Seen> found;
    if (viewed) target_.view(top.s0, view);
    masks.assign(X_.n, 0);
    seenAll_().clear();
    spans_().assign(X_.n, {0, 0});
    std::vector<std::uint32_t>& firstAccepted = firstAccepted_();
    firstAccepted.resize(8 * X_.n);
    const Matrix3X P = points();
    int crowded = 0;
    const int tooCrowded = viewed ? 3 * kCrowdedFirst / 4 - 1 : kCrowdedFirst / 2;
    for (int at = 0; at < n && live != 0; ++at) {
      const std::size_t i = order_[static_cast<std::size_t>(at)];
      const double* u = P.col(i);
      const double norm = norm3(u);
      unsigned mask = 0;
      found.clear();
      const std::size_t listedFrom = seenAll_().size();
      bool any = true;
      if (top.cone.chord * norm > 0.0 && norm > 0.0) {
        // The points of Y the parent's test accepts for u.
        double a[3];
        // Without the test of the box's distances: each child's own is stricter, and a few more
        // points on the list cost less than that test of every point the parent looks at.
        NearestTarget::Offsets seen = top.cap(u, norm, th_, a);
        seen.near2 = -1.0;
        const double tol = (th_ + top.r) * (1.0 + 1e-12);
        const bool all =
            viewed ? target_.collectMovedCap(view, a, norm, top.cone, tol, seen, found, kCrowded)
                   : target_.collectMovedCap(top.s0, a, norm, top.cone, tol, seen, found, kCrowded);
        if (!all) {
          // Too many to list: each child tests the point on its own. When too many of the first
          // points are so (see kCrowded), the region is too coarse for its children to share
          // the look at Y.
          found.clear();
          if (++crowded > tooCrowded && at < kCrowdedFirst) return false;
        } else {
          any = !found.empty();
          seenAll_().insert(seenAll_().end(), found.begin(), found.end());
        }
      }
      spans_()[i] = {listedFrom, seenAll_().size()};
      for (std::size_t k = 0; k < count && any; ++k) {
        if (!(live >> k & 1u)) continue;
        const Probe& p = probes[k];
        // The children of a halved cube share the parent's offset, and so its view of Y.
        const bool shared = p.s0[0] == top.s0[0] && p.s0[1] == top.s0[1] && p.s0[2] == top.s0[2];
        bool h = false;
        if (p.cone.chord * norm <= 0.0 || norm <= 0.0 || found.empty()) {
          h = hits(p, u, norm, viewed && shared ? &view : nullptr);
        } else {
          double a[3];
          const NearestTarget::Offsets seen = p.cap(u, norm, th_, a);
          const double tol = (th_ + p.r) * (1.0 + 1e-12);
          for (std::size_t f = 0; f < found.size(); ++f) {
            const NearestTarget::Seen& y = found[f];
            if (NearestTarget::movedCapHas(shared ? y : target_.seen(y.j, p.s0), a, norm, p.cone,
                                           tol, seen)) {
              // The groups go on from here (see groupsApart).
              firstAccepted[8 * i + k] = static_cast<std::uint32_t>(f);
              h = true;
              break;
            }
          }
        }
        if (h) mask |= 1u << k;
      }
      masks[i] = static_cast<unsigned char>(mask);
      for (std::size_t k = 0; k < count; ++k) {
        if (!(live >> k & 1u)) continue;
        if (mask >> k & 1u) ++counts[k];
        kids[k].upbnd = counts[k];
        // Even if every point left matched, the count would not exceed the floor.
        if (counts[k] + (n - 1 - at) <= floor) live &= ~(1u << k);
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (kids[k].upbnd <= floor || !probes[k].reaches) continue;
      const unsigned bit = 1u << k;
      kids[k].upbnd -= groupsApart(probes[k], top, k, kids[k].upbnd - floor);
      if (kids[k].upbnd <= floor) continue;
      kids[k].centre = centreQuality(
          probes[k], [bit](std::size_t i) { return (masks_()[i] & bit) != 0; }, counts[k], floor,
          viewed ? &view : nullptr);
    }
    return true;
  }

  // The root-mean-square distance of the points of X from the centre of the rotation of a region
  // whose box has centre c: the lever arm of the rotation's uncertainty.
  double leverArm(const Vector3& c) const {
    if (reading_.centred) return std::sqrt(std::max(0.0, meanSquare_));
    const double s = meanSquare_ + 2.0 * (mean_[0] * c.x + mean_[1] * c.y + mean_[2] * c.z) +
                     c.x * c.x + c.y * c.y + c.z * c.z;
    return std::sqrt(std::max(0.0, s));
  }

  const Reading& reading() const { return reading_; }

 private:
  // The points the caps are of: X, or X about its centroid.
  Matrix3X points() const { return reading_.centred ? Matrix3X(centred_.data(), X_.n) : X_; }

  static double norm3(const double* u) {
    return std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  }
  static void rotate(const double R[9], const double u[3], double q[3]) {
    q[0] = R[0] * u[0] + R[3] * u[1] + R[6] * u[2];
    q[1] = R[1] * u[0] + R[4] * u[1] + R[7] * u[2];
    q[2] = R[2] * u[0] + R[5] * u[1] + R[8] * u[2];
  }

  // One region's test of the points: its centre rotation and offset, and the uncertainties of
  // both.
  struct Probe {
    double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double s0[3] = {0, 0, 0};       // the centre of the box
    NearestTarget::Cone cone{0.0};  // the rotation's uncertainty
    double r = 0.0;                 // half the box's diagonal
    double h[3] = {0, 0, 0};        // half the box's extents
    bool reaches = false;           // some of its transforms are of the problem's box
    double spread = 0.0;            // the part of the slack of cap() that is the region's
    Probe() = default;
    // The cube's rotations are those of its part in the ball.
    Probe(const Cube& cube, const Box& box, const Reading& reading)
        : Probe(box, reading, cube.ballPart()) {}
    Probe(const Box& box, const Reading& reading, const Cube& part)
        : cone(part.tightUncertaintyAngle()), r(0.5 * box.diagonal()) {
      rotationMatrix(part.centreVectorRotation(), R);
      const Vector3 c = box.centre();
      s0[0] = c.x;
      s0[1] = c.y;
      s0[2] = c.z;
      h[0] = 0.5 * (box.hi.x - box.lo.x);
      h[1] = 0.5 * (box.hi.y - box.lo.y);
      h[2] = 0.5 * (box.hi.z - box.lo.z);
      reaches = reading.reachesB(R, c, r, cone.chord);
      // Rounding in y - q and back is a few ulps of the coordinates (see cap).
      spread = 1e-9 * (std::fabs(c.x) + std::fabs(c.y) + std::fabs(c.z) + h[0] + h[1] + h[2]);
    }
    // Centred: the direction a = R0·u / |u| of the cap of u, and the offsets' test about its
    // centre q = R0·u + s0, with the box's own tests: the box's distances from y held to
    // |u| ± th, and the rim seen through the box (NearestTarget::nearRimOfBox). The cap's tol
    // allows for half the box's diagonal in every direction; the box reaches that far only along
    // its diagonals (bunny, 100 points at 60% outliers: 44% fewer regions; 250 at 30%: 16%).
    NearestTarget::Offsets cap(const double u[3], double norm, double th, double a[3]) const {
      double q[3];
      rotate(R, u, q);
      for (int k = 0; k < 3; ++k) {
        a[k] = q[k] / norm;
        q[k] += s0[k];
      }
      NearestTarget::Offsets out{{q[0], q[1], q[2]}, {h[0], h[1], h[2]}, th + cone.chord * norm};
      for (int k = 0; k < 3; ++k) out.c[k] = a[k] * norm;
      const double slack = 1e-9 * (norm + th) + spread;
      const double above = norm + th + slack, below = norm - th - slack;
      out.near2 = above * above;
      out.far2 = below > 0.0 ? below * below : 0.0;
      out.th = th;
      out.slack = slack;
      return out;
    }
  };

  // Centred: whether the point u of X about its centroid (norm |u|) may match under some
  // transform of the probe's region: the cap of R·u moved by the offset.
  bool hits(const Probe& p, const double* u, double norm,
            const NearestTarget::MovedView* view) const {
    // Rounding in the rotated point and in the distance is a few ulps of the coordinates; the
    // relative slack keeps the test of the region from ever being stricter than that of its
    // centre.
    const double tol = th_ + p.r;
    if (p.cone.chord * norm <= 0.0 || norm <= 0.0) {
      double q[3];
      rotate(p.R, u, q);
      for (int k = 0; k < 3; ++k) q[k] += p.s0[k];
      return target_.within(q, (tol + p.cone.chord * norm) * (1.0 + 1e-12));
    }
    double a[3];
    const NearestTarget::Offsets seen = p.cap(u, norm, th_, a);
    return view != nullptr
               ? target_.nearMovedCap(*view, a, norm, p.cone, tol * (1.0 + 1e-12), &seen)
               : target_.nearMovedCap(p.s0, a, norm, p.cone, tol * (1.0 + 1e-12), &seen);
  }

  // Per point of X, which children of boundChildren may match it.
  static std::vector<unsigned char>& masks_() {
    thread_local std::vector<unsigned char> masks;
    return masks;
  }
  // The points of Y the parent's test accepted, per point of X (those from spans_()[i].first to
  // spans_()[i].second).
  static std::vector<NearestTarget::Seen>& seenAll_() {
    thread_local std::vector<NearestTarget::Seen> seen;
    return seen;
  }
  static std::vector<std::pair<std::size_t, std::size_t>>& spans_() {
    thread_local std::vector<std::pair<std::size_t, std::size_t>> spans;
    return spans;
  }
  // Per point of X and child of boundChildren (8 i + k), the place in the point's list of the
  // first point of Y the child's test accepted, when it accepted one.
  static std::vector<std::uint32_t>& firstAccepted_() {
    thread_local std::vector<std::uint32_t> first;
    return first;
  }

  // A point of X whose list the groups hold: its column, and where its points of Y are in `ys`
  // (3 coordinates each) and how many. A point is listed when it is first used (see
  // groupsApart); until then `count` is the length of what the child's test left of its
  // parent's list, and `at` is the place there of the first point of Y the test accepted.
  struct Listed {
    std::size_t i, at, count;
    enum State : unsigned char { kPending, kReady, kTooMany } state = kPending;
  };

  // Pairs of a listed point and a neighbour of it in X that has no list (too many points of Y
  // in reach) but may match: they are apart when, for every point y of the listed one's list, no
  // point y' of Y that the neighbour's test accepts lies where the difference v of the two points
  // can take it (y - y' within 2 th of the rotations of v in the cube, so y' within
  // chord(σ)·|v| + 2 th of y - R0·v: a search of Y about y, not a list of the neighbour). A pair
  // lowers the bound by one for one listed point, where a group of g takes g of them for g - 1,
  // so the pairs come first; each pair's two points are left out of the groups. Neighbours, for
  // their short difference has a narrow cone. A few tests per listed point (kPartnerTests);
  // marks the listed points paired in `taken` and returns how many pairs it found. `ready(q)`
  // lists the point listed[q], false when it has too many points of Y; `withList()` is how many
  // points the budget counts (see groupsApart).
  template <class Ready, class WithList>
  int partners(const Probe& p, const std::vector<Listed>& listed, const std::vector<double>& ys,
               const Ready& ready, const WithList& withList, unsigned bit, int need,
               std::vector<char>& taken) const {
    thread_local std::vector<int> place;  // per point of X, its place in `listed`, or -1
    thread_local std::vector<char> paired;
    place.assign(X_.n, -1);
    paired.assign(X_.n, 0);
    for (std::size_t q = 0; q < listed.size(); ++q) place[listed[q].i] = static_cast<int>(q);
    const Matrix3X P = points();
    const double tol = 2.0 * th_ * (1.0 + 1e-9);
    const double capTol = (th_ + p.r) * (1.0 + 1e-12);
    int pairs = 0;
    std::size_t spent = 0;
    const auto left = [&] { return spent < kPartnerTests * withList(); };
    for (std::size_t a = 0; a < listed.size() && pairs < need && left(); ++a) {
      if (taken[a] || !ready(a)) continue;
      const Listed& la = listed[a];
      for (std::size_t k = 0; k < kNear && left(); ++k) {
        const std::uint32_t b = near_[la.i * kNear + k];
        if (b == kNoPoint) break;
        if (paired[b] || !(masks_()[b] & bit)) continue;
        if (place[b] >= 0 && ready(static_cast<std::size_t>(place[b]))) continue;
        const double* ub = P.col(b);
        const double normB = norm3(ub);
        if (p.cone.chord * normB <= 0.0 || normB <= 0.0) continue;
        const double* xa = X_.col(la.i);
        const double* xb = X_.col(b);
        const double v[3] = {xa[0] - xb[0], xa[1] - xb[1], xa[2] - xb[2]};
        const double rho = norm3(v);
        if (!(rho > 0.0)) continue;
        ++spent;
        double dir[3];
        rotate(p.R, v, dir);
        for (double& d : dir) d /= rho;
        const double slack = tol + (rho + 1.0) * 1e-12;
        const double reach = (p.cone.chord * rho + slack) * (1.0 + 1e-9) + 1e-12 * (rho + 1.0);
        double capB[3];
        const NearestTarget::Offsets offsetsB = p.cap(ub, normB, th_, capB);
        bool together = false;
        for (std::size_t s = 0; s < la.count && !together; ++s) {
          const double* y = &ys[3 * (la.at + s)];
          const double q[3] = {y[0] - rho * dir[0], y[1] - rho * dir[1], y[2] - rho * dir[2]};
          auto accept = [&](std::size_t j) {
            const double* y2 = target_.point(j);
            const double w[3] = {y[0] - y2[0], y[1] - y2[1], y[2] - y2[2]};
            return NearestTarget::nearCapPoint(w, dir, rho, p.cone, slack) &&
                   NearestTarget::movedCapHas(target_.seen(j, p.s0), capB, normB, p.cone, capTol,
                                              offsetsB);
          };
          together = target_.anyWithin(q, reach, accept);
        }
        if (!together) {
          taken[a] = 1;
          paired[b] = 1;
          ++pairs;
          break;
        }
      }
    }
    return pairs;
  }

  // Two points of X that the probe's region may each match are apart when they never match
  // both at once: for every point y that one may meet and y' that the other may, no rotation of
  // the cube takes their difference v = x - x' within 2 th of y - y' (a test no offset changes).
  // Of a group of points pairwise apart at most one matches, so the region's bound falls by the
  // group's size less one. Groups are gathered greedily from the points with the fewest points
  // of Y left on the parent's list, until the bound falls by `need` or a budget of tests per
  // point with a list is spent; the return is by how much it falls. Disjoint pairs are tried first,
  // on a small budget: a pair lowers the bound by one for one test of two points that finds them
  // apart, where a group of g takes g (g - 1) / 2 of those for g - 1, and most regions the groups
  // end need no more than pairs (bunny, 250 points, 30% outliers: 452,000 of 512,000).
  int groupsApart(const Probe& p, const Probe& top, std::size_t k, int need) const {
    constexpr std::size_t kFew = 8;
    thread_local std::vector<double> ys;
    thread_local std::vector<Listed> listed;
    ys.clear();
    listed.clear();
    const Matrix3X P = points();
    const unsigned bit = 1u << k;
    const bool shared = p.s0[0] == top.s0[0] && p.s0[1] == top.s0[1] && p.s0[2] == top.s0[2];
    for (std::size_t i = 0; i < X_.n; ++i) {
      const std::pair<std::size_t, std::size_t> span = spans_()[i];
      if (!(masks_()[i] & bit) || span.first == span.second) continue;
      if (p.cone.chord * norm3(P.col(i)) <= 0.0) continue;
      // The child's test went through the list up to the first point it accepts.
      const std::size_t first = span.first + firstAccepted_()[8 * i + k];
      listed.push_back({i, first, span.second - first});
    }
    // By the length of what is left of the parent's list. A point's own list is made when it is
    // first used: most regions need only some of the points (bunny, 250 points, 30% outliers:
    // the disjoint pairs end 89% of the regions that get here, after looking at about half of
    // the points; 15% less time than listing every point first).
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.count < b.count; });
    // The child's own list of listed[q]: the points of Y of the parent's list that its test
    // accepts; false when there are more than kFew, and the point is then left out. The budgets
    // count the points with a list: those not yet listed, less those found with too many.
    std::size_t tooMany = 0;
    const auto ready = [&](std::size_t q) {
      Listed& l = listed[q];
      if (l.state != Listed::kPending) return l.state == Listed::kReady;
      const std::pair<std::size_t, std::size_t> span = spans_()[l.i];
      const double* u = P.col(l.i);
      const double norm = norm3(u);
      double a[3];
      const NearestTarget::Offsets seen = p.cap(u, norm, th_, a);
      const double tol = (th_ + p.r) * (1.0 + 1e-12);
      const std::size_t at = ys.size() / 3;
      std::size_t count = 0;
      for (std::size_t f = l.at; f < span.second && count <= kFew; ++f) {
        const NearestTarget::Seen& y = seenAll_()[f];
        if (f != l.at && !NearestTarget::movedCapHas(shared ? y : target_.seen(y.j, p.s0), a, norm,
                                                     p.cone, tol, seen)) {
          continue;
        }
        const double* yy = target_.point(y.j);
        ys.insert(ys.end(), yy, yy + 3);
        ++count;
      }
      if (count > kFew) {
        ys.resize(3 * at);
        l.state = Listed::kTooMany;
        ++tooMany;
        return false;
      }
      l.at = at;
      l.count = count;
      l.state = Listed::kReady;
      return true;
    };
    const auto withList = [&] { return listed.size() - tooMany; };
    const double tol = 2.0 * th_ * (1.0 + 1e-9);
    const auto apart = [&](const Listed& a, const Listed& b) {
      const double* xa = X_.col(a.i);
      const double* xb = X_.col(b.i);
      const double v[3] = {xa[0] - xb[0], xa[1] - xb[1], xa[2] - xb[2]};
      const double rho = norm3(v);
      if (!(rho > 0.0)) return false;
      double dir[3];
      rotate(p.R, v, dir);
      for (double& d : dir) d /= rho;
      const double slack = tol + (rho + 1.0) * 1e-12;
      for (std::size_t s = 0; s < a.count; ++s) {
        const double* ya = &ys[3 * (a.at + s)];
        for (std::size_t t = 0; t < b.count; ++t) {
          const double* yb = &ys[3 * (b.at + t)];
          const double w[3] = {ya[0] - yb[0], ya[1] - yb[1], ya[2] - yb[2]};
          if (NearestTarget::nearCapPoint(w, dir, rho, p.cone, slack)) return false;
        }
      }
      return true;
    };
    thread_local std::vector<char> taken;
    thread_local std::vector<std::size_t> group;
    if (2 * static_cast<std::size_t>(std::max(need, 0)) <= listed.size()) {
      taken.assign(listed.size(), 0);
      int paired = 0;
      std::size_t spent = 0;
      const auto left = [&] { return spent < kPairFirstTests * withList(); };
      for (std::size_t a = 0; a < listed.size() && paired < need && left(); ++a) {
        if (taken[a] || !ready(a)) continue;
        for (std::size_t b = a + 1; b < listed.size() && left(); ++b) {
          if (taken[b] || !ready(b)) continue;
          ++spent;
          if (apart(listed[a], listed[b])) {
            taken[a] = taken[b] = 1;
            ++paired;
            break;
          }
        }
      }
      if (paired >= need) return paired;
    }
    taken.assign(listed.size(), 0);
    int pairs = 0;
    if (!near_.empty()) pairs = partners(p, listed, ys, ready, withList, bit, need, taken);
    // The tests of pairs are limited to a few per point listed.
    std::size_t spent = 0;
    const auto left = [&] { return spent < kPairTests * withList(); };
    for (std::size_t a = 0; a < listed.size() && pairs < need && left(); ++a) {
      if (taken[a] || !ready(a)) continue;
      group.assign(1, a);
      for (std::size_t b = a + 1; b < listed.size() && pairs < need && left(); ++b) {
        if (taken[b] || !ready(b)) continue;
        bool all = true;
        for (std::size_t g : group) {
          if (!left() || (++spent, !apart(listed[g], listed[b]))) {
            all = false;
            break;
          }
        }
        if (!all) continue;
        group.push_back(b);
        taken[a] = taken[b] = 1;
        ++pairs;
      }
    }
    return pairs;
  }

  // Centred: the quality of the centre transform of the probe's region, the points moved as the
  // transform reported moves them, R0·(x + t); when it is the region's own, only the points
  // `hit(i)` says the region may match can match, `hits` of them. Only a quality above `floor`
  // is of use: once the points left cannot lift the count above it, the count so far is
  // returned, at or below the floor and still a quality the centre reaches. The centres of
  // coarse regions miss most points, so their counts end after a few tests.
  template <class Hit>
  int centreQuality(const Probe& p, const Hit& hit, int hits, int floor,
                    const NearestTarget::MovedView* view) const {
    bool own = true;
    const Vector3 t = reading_.offset(p.R, {p.s0[0], p.s0[1], p.s0[2]}, &own);
    int matched = 0;
    int left = own ? hits : static_cast<int>(X_.n);
    for (std::size_t at = 0; at < X_.n; ++at) {
      const std::size_t i = order_[at];
      if (own && !hit(i)) continue;
      if (matched + left <= floor) break;
      --left;
      const double* x = X_.col(i);
      const double u[3] = {x[0] + t.x, x[1] + t.y, x[2] + t.z};
      double q[3];
      rotate(p.R, u, q);
      if (view != nullptr ? target_.within(*view, q, th_, true) : target_.within(q, th_, true)) {
        ++matched;
      }
    }
    return matched;
  }

  const Matrix3X& X_;
  const NearestTarget& target_;
  double th_;
  const Reading& reading_;
  std::vector<double> centred_;
  std::vector<std::size_t> order_;  // the order of the tests (see the constructor)
  static constexpr std::size_t kNear = 12;
  static constexpr std::uint32_t kNoPoint = UINT32_MAX;
  std::vector<std::uint32_t> near_;  // kNear nearest neighbours per point, or none (constructor)
  double mean_[3] = {0.0, 0.0, 0.0};
  double meanSquare_ = 0.0;
};

Transform3 centrePose(const Frame& frame, const Reading& reading, const Region& s) {
  const AxisAngle rotation = frame.cube(s).ballPart().centreVectorRotation();
  double R[9];
  rotationMatrix(rotation, R);
  bool own = true;
  return Transform3::fromRotation(rotation) *
         Transform3::fromTranslation(reading.offset(R, frame.box(s).centre(), &own));
}

// Regions waiting, by upper bound; among equal bounds the newest first, so that a plateau of
// equal bounds is taken depth first and holds little memory.
class RegionTable {
 public:
  explicit RegionTable(int n) : keys_(static_cast<std::size_t>(std::max(n, 0)) + 1) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  int topKey() const { return top_; }
  std::size_t bytes() const { return capacity_ * sizeof(Region) + keys_.size() * 24; }

  void push(const Region& s) {
    std::vector<Region>& k = keys_[static_cast<std::size_t>(s.upbnd)];
    const std::size_t before = k.capacity();
    k.push_back(s);
    capacity_ += k.capacity() - before;
    ++size_;
    top_ = std::max(top_, s.upbnd);
  }

  Region pop() {
    std::vector<Region>& k = keys_[static_cast<std::size_t>(top_)];
    const Region s = k.back();
    k.pop_back();
    --size_;
    settle();
    return s;
  }

  // Drops every region whose bound does not exceed `best`.
  void prune(int best) {
    for (int key = 0; key <= std::min(best, top_); ++key) {
      std::vector<Region>& k = keys_[static_cast<std::size_t>(key)];
      size_ -= k.size();
      capacity_ -= k.capacity();
      std::vector<Region>().swap(k);
    }
    settle();
  }

 private:
  void settle() {
    while (top_ > 0 && keys_[static_cast<std::size_t>(top_)].empty()) {
      std::vector<Region>& k = keys_[static_cast<std::size_t>(top_)];
      capacity_ -= k.capacity();
      std::vector<Region>().swap(k);
      --top_;
    }
    if (size_ == 0) top_ = INT_MIN;
    if (top_ < 0 && size_ > 0) top_ = 0;
  }

  std::vector<std::vector<Region>> keys_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  int top_ = INT_MIN;
};

// A cube is halved before the box only when its uncertainty, at the lever arm of the points, is
// this many times the box's: halving a box costs no more than halving a cube, but its children's
// bounds fall faster (on the bunny cases read plainly, 2.5 expands 2.6 times fewer regions than 1;
// read centred, whose boxes start wider, 1.5 takes 13% fewer bounds than 2.5).
constexpr double kRotationFirst = 2.5;
constexpr double kRotationFirstCentred = 1.5;

// The children of s: its rotation cube halved when the rotation's uncertainty is the larger (see
// kRotationFirst), else its box; octants of a cube that lie wholly outside
// the ball of rotations are left out. Returns false when neither can be divided any more.
bool divide(const Frame& frame, const Evaluator& eval, const Region& s, std::vector<Region>& out) {
  out.clear();
  const bool rotationDivisible = s.rl < kMaxLevel;
  const bool boxDivisible = frame.boxDivisible(s);
  if (!rotationDivisible && !boxDivisible) return false;
  bool rotation = rotationDivisible;
  if (rotationDivisible && boxDivisible) {
    const Cube cube = frame.cube(s);
    const Box box = frame.box(s);
    const double reach =
        2.0 * std::sin(0.5 * cube.ballPart().tightUncertaintyAngle()) * eval.leverArm(box.centre());
    const double first = eval.reading().centred ? kRotationFirstCentred : kRotationFirst;
    rotation = reach >= first * 0.5 * box.diagonal();
  }
  for (int k = 0; k < 8; ++k) {
    Region c = s;
    if (rotation) {
      c.rl = static_cast<std::uint8_t>(s.rl + 1);
      for (int a = 0; a < 3; ++a) c.r[a] = 2 * s.r[a] + ((k >> a) & 1);
      if (!frame.cube(c).ballTest()) continue;
    } else {
      c.tl = static_cast<std::uint8_t>(s.tl + 1);
      bool duplicate = false;
      for (int a = 0; a < 3; ++a) {
        const std::uint32_t bit = (k >> a) & 1;
        if (!frame.active[a] && bit != 0) duplicate = true;
        c.t[a] = 2 * s.t[a] + bit;
      }
      if (duplicate) continue;
    }
    out.push_back(c);
  }
  return true;
}

// What bounding the children of one region gave: those that may still beat the floor, with their
// bounds and centre qualities, in the order they were made.
struct Expansion {
  std::vector<Region> children;
  unsigned long long bounded = 0;
  bool indivisible = false;
};

// The children of s in `made`, each with its bound against `floor`; false when s cannot be
// divided.
bool boundAll(const Frame& frame, const Evaluator& eval, const Region& s, int floor,
              std::vector<Region>& made) {
  if (!divide(frame, eval, s, made)) return false;
  const bool together = eval.boundChildren(frame, s, made.data(), made.size(), floor);
  for (Region& c : made) {
    if (!together) {
      c.centre = INT_MIN;
      c.upbnd = eval.bound(frame.cube(c), frame.box(c), floor, &c.centre);
    }
    // A child's transforms are its parent's: its bound never exceeds the parent's.
    c.upbnd = std::min(c.upbnd, s.upbnd);
  }
  return true;
}

void expand(const Frame& frame, const Evaluator& eval, const Region& s, int floor, Expansion& e) {
  std::vector<Region> made;
  e.children.clear();
  e.bounded = 0;
  e.indivisible = false;
  if (!boundAll(frame, eval, s, floor, made)) {
    e.indivisible = true;
    return;
  }
  e.bounded = made.size();
  for (const Region& c : made) {
    if (c.upbnd > floor) e.children.push_back(c);
  }
}

// One region resolved depth first against `floor`: the best centre found above it, if any, and
// what the dive could not finish (a stop, or regions that cannot be divided).
struct Dive {
  int best = INT_MIN;
  Region where{};
  bool found = false;
  int unresolved = INT_MIN;
  unsigned long long expanded = 0;
  unsigned long long bounded = 0;
  bool stopped = false;
};

void dive(const Frame& frame, const Evaluator& eval, const Region& start, int floor, int gap,
          SearchControl* control, Dive& d) {
  std::vector<Region> stack{start};
  Expansion e;
  d.best = floor;
  while (!stack.empty()) {
    if (control != nullptr && control->check()) {
      d.stopped = true;
      return;
    }
    const Region s = stack.back();
    stack.pop_back();
    if (detail::withinGap(s.upbnd, d.best, gap)) {
      // Left open within the gap: its bound still counts for the bound reported.
      if (s.upbnd > d.best) d.unresolved = std::max(d.unresolved, s.upbnd);
      continue;
    }
    ++d.expanded;
    expand(frame, eval, s, d.best, e);
    d.bounded += e.bounded;
    if (e.indivisible) {
      d.unresolved = std::max(d.unresolved, s.upbnd);
      continue;
    }
    for (const Region& c : e.children) {
      if (c.centre > d.best) {
        d.best = c.centre;
        d.where = c;
        d.found = true;
      }
    }
    // The highest bound is taken next; among equal bounds the first made.
    std::vector<Region> next;
    for (const Region& c : e.children) {
      if (!detail::withinGap(c.upbnd, d.best, gap)) {
        next.push_back(c);
      } else if (c.upbnd > d.best) {
        d.unresolved = std::max(d.unresolved, c.upbnd);
      }
    }
    std::stable_sort(next.begin(), next.end(),
                     [](const Region& a, const Region& b) { return a.upbnd < b.upbnd; });
    stack.insert(stack.end(), next.begin(), next.end());
  }
}

// Regions taken from the table together: a fixed sequence, not the thread count, so that the
// order of the improvements (the lines, and the transform among equals) is the same for any.
// Rounds grow to a thousand regions: once the best is the optimum, the regions expanded are the
// same in any order, and larger rounds keep more threads busy (bunny, 100 points, 30% outliers,
// 15 threads: rounds of at most 64 took 1.67 s, of at most 1,024 1.51 s, the same bounds).
std::size_t batchSize(unsigned long long expanded) {
  return static_cast<std::size_t>(std::min<unsigned long long>(1024, std::max(4ull, expanded / 8)));
}
constexpr std::size_t kDiveBatch = 32;

// The box [-h, h] with the half extents h of B: the offsets the local refinement searches.
Box centredHalfBox(const Box& B) {
  const Vector3 h{(B.hi.x - B.lo.x) * 0.5, (B.hi.y - B.lo.y) * 0.5, (B.hi.z - B.lo.z) * 0.5};
  return {{-h.x, -h.y, -h.z}, h};
}

// The engine's policy of the joint search (reg/search/best_first.h): rounds of the regions of
// highest bound, each expanded (or, once the table fills its share of memory, resolved depth first)
// on the threads against the best of the round start; then, in the order taken, better centres are
// adopted and the children queued. `improve(region)` adopts a better centre.
template <class Improve>
class JointSearch : public PolicyDefaults {
 public:
  using State = Region;
  using Table = RegionTable;
  using Engine = BestFirst<Region, JointSearch>;
  static constexpr int kBranch = 0;  // expand and dive make the children

  JointSearch(const Frame& frame, const Evaluator& eval, int& best, int gap, std::size_t keptBytes,
              SearchControl* shared, const LoopControl& control, SearchStats* stats, int threads,
              Improve& improve)
      : frame_(frame),
        eval_(eval),
        best_(best),
        gap_(gap),
        keptBytes_(keptBytes),
        shared_(shared),
        control_(control),
        stats_(stats),
        threads_(threads),
        improve_(improve) {}

  unsigned long long expanded = 0, bounded = 1;
  int unresolved = INT_MIN;  // the highest bound of the regions too small to divide
  int openBound = INT_MIN;

  bool finished(const Table&) const { return false; }
  int best() const { return best_; }
  int open(const Table& table) const { return std::max(table.topKey(), unresolved); }
  void stopped(Engine& engine) { openBound = engine.table().topKey(); }
  std::size_t batch(const Table& table) {
    round_ = table.topKey();  // no region taken out of the table in the round bounds more
    deep_ = table.bytes() > keptBytes_;
    return deep_ ? kDiveBatch : batchSize(expanded);
  }
  bool admit(int topKey, const std::vector<Region>&) const {
    return !detail::withinGap(topKey, best_, gap_);
  }
  // The highest bound left cannot beat the best by more than gap.
  bool emptyRound(Table& table) {
    openBound = table.topKey();
    return true;
  }
  Next prepare(Engine& engine) {
    floor_ = best_;
    if (deep_) {
      dives_.assign(engine.taken().size(), Dive{});
    } else {
      expansions_.resize(engine.taken().size());
    }
    return Next::Go;
  }
  void evaluate(std::size_t i, const Region& s) {
    if (deep_) {
      const ControlScope scope(shared_);
      dive(frame_, eval_, s, floor_, gap_, shared_, dives_[i]);
    } else {
      expansions_[i].bounded = 0;
      expansions_[i].indivisible = false;
      expand(frame_, eval_, s, floor_, expansions_[i]);
    }
  }
  template <class Body>
  void forEach(std::size_t count, const Body& body) {
    parallel::forEach(threads_, count, body);
  }
  Next apply(Engine& engine) {
    if (control_.stopped()) {
      openBound = round_;
      return Next::End;
    }
    RegionTable& table = engine.table();
    const std::vector<Region>& taken = engine.taken();
    for (std::size_t i = 0; i < taken.size(); ++i) {
      const Region& s = taken[i];
      if (deep_) {
        const Dive& d = dives_[i];
        expanded += d.expanded;
        bounded += d.bounded;
        unresolved = std::max(unresolved, d.unresolved);
        if (d.found && d.best > best_) improve_(d.where);
      } else {
        const Expansion& e = expansions_[i];
        ++expanded;
        bounded += e.bounded;
        if (e.indivisible) unresolved = std::max(unresolved, s.upbnd);
        for (const Region& c : e.children) {
          if (c.centre > best_) improve_(c);
        }
        for (const Region& c : e.children) {
          if (c.upbnd > best_) table.push(c);
        }
      }
      // One line every ten regions taken from the table.
      if (++iteration_ % 10 == 0) {
        out::Line() << "iter " << iteration_ << " upbnd " << s.upbnd << " lwbnd " << s.centre
                    << " table size " << static_cast<unsigned int>(table.size());
      }
    }
    table.prune(best_);
    count();
    return Next::Go;
  }
  void count() const {
    if (stats_ != nullptr) {
      stats_->expanded = expanded;
      stats_->bounded = bounded;
    }
  }
  bool expands(std::size_t, const Region&) const { return false; }
  Next afterRound(Engine&) { return Next::Go; }
  // Out of memory: the search ends as at the memory limit, with its best and the bound of the
  // round it was in.
  bool outOfMemory(Engine&, LoopControl& control) {
    if (!control.outOfMemory()) return false;
    openBound = std::max(openBound, round_);
    return true;
  }

 private:
  const Frame& frame_;
  const Evaluator& eval_;
  int& best_;
  int gap_;
  std::size_t keptBytes_;
  SearchControl* shared_;
  const LoopControl& control_;
  SearchStats* stats_;
  int threads_;
  Improve& improve_;
  bool deep_ = false;
  int floor_ = 0;
  int round_ = INT_MIN;
  unsigned long long iteration_ = 0;
  std::vector<Expansion> expansions_;
  std::vector<Dive> dives_;
};

// The centred reading when the box spans all three axes and is at least as wide as X's spread
// about its centroid (the root-mean-square distance).
Reading readingOf(const Matrix3X& X, const Box& region) {
  Reading reading;
  reading.B = region;
  double m[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < X.n; ++i) {
    for (int k = 0; k < 3; ++k) m[k] += X.col(i)[k] / static_cast<double>(X.n);
  }
  const bool flat =
      !(region.hi.x > region.lo.x && region.hi.y > region.lo.y && region.hi.z > region.lo.z);
  reading.centred =
      !flat && 0.5 * region.diagonal() >= reg::detail::rmsNorm(X, {-m[0], -m[1], -m[2]});
  reading.m = {m[0], m[1], m[2]};
  return reading;
}

// Whether the region s holds the transform of rotation vector w and offset c of the problem's box.
bool holds(const Frame& frame, const Reading& reading, const Region& s, const Vector3& w,
           const Vector3& c) {
  const Cube cube = frame.cube(s);
  const Box box = frame.box(s);
  Vector3 at = c;
  if (reading.centred) {
    // The offset after the rotation about the centroid: s = R·(m + c).
    const double angle = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
    AxisAngle r;
    if (angle > 0.0) r = {{w.x / angle, w.y / angle, w.z / angle}, angle};
    double R[9];
    rotationMatrix(r, R);
    const double u[3] = {reading.m.x + c.x, reading.m.y + c.y, reading.m.z + c.z};
    at = {R[0] * u[0] + R[3] * u[1] + R[6] * u[2], R[1] * u[0] + R[4] * u[1] + R[7] * u[2],
          R[2] * u[0] + R[5] * u[1] + R[8] * u[2]};
  }
  return cube.lo.x <= w.x && w.x <= cube.hi.x && cube.lo.y <= w.y && w.y <= cube.hi.y &&
         cube.lo.z <= w.z && w.z <= cube.hi.z && box.lo.x <= at.x && at.x <= box.hi.x &&
         box.lo.y <= at.y && at.y <= box.hi.y && box.lo.z <= at.z && at.z <= box.hi.z;
}

}  // namespace

namespace detail {

std::vector<BoundOnTheWay> boundsTowards(const Matrix3X& X, const Matrix3X& Y, double th,
                                         const TranslationSearchSpaceRegion3DOF& region,
                                         const Vector3& w, const Vector3& c, int floor,
                                         int divisions) {
  std::vector<BoundOnTheWay> out;
  const NearestTarget target(Y, Y.n > kGridPoints ? th : 0.0, 1);
  const Reading reading = readingOf(X, region);
  const Evaluator eval(X, target, th, reading);
  const Frame frame(reading.start());
  Region s{};
  s.upbnd = static_cast<int>(X.n);
  std::vector<Region> made;
  for (int d = 0; d < divisions && boundAll(frame, eval, s, floor, made); ++d) {
    const Region* next = nullptr;
    for (const Region& kid : made) {
      const bool in = holds(frame, reading, kid, w, c);
      out.push_back({d + 1, kid.upbnd, in});
      if (in && next == nullptr) next = &kid;
    }
    if (next == nullptr) break;
    s = *next;
    s.upbnd = static_cast<int>(X.n);  // on down, whatever it was given
  }
  return out;
}

}  // namespace detail

int bnb_search_6dof_kdtree(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           const TranslationSearchSpaceRegion3DOF& region, Transform3& result,
                           bool useLocal, SearchStats* stats, int threads, std::size_t keptBytes) {
  gap = std::max(gap, 0);
  const int n = static_cast<int>(X.n);
  int best = lwbnd;
  if (n <= 0 || best >= n) {
    detail::noteOpen(stats, std::min(best, n));
    return best;
  }
  const NearestTarget target(Y, Y.n > kGridPoints ? th : 0.0, threads);
  const Reading reading = readingOf(X, region);
  const Evaluator eval(X, target, th, reading);
  const Frame frame(reading.start());
  LoopControl control(stats, target.bytes());
  SearchControl* const shared = controlOf(stats);
  if (keptBytes == 0) {
    keptBytes = kKeptRegionBytes;
    if (shared != nullptr && shared->memoryLimit() > 0) {
      keptBytes = std::min(keptBytes, shared->memoryLimit() / 2);
    }
  }

  Region root{};
  root.centre = INT_MIN;
  root.upbnd = eval.bound(frame.cube(root), frame.box(root), best, &root.centre);
  if (stats != nullptr) {
    stats->expanded = 0;
    stats->bounded = 1;
  }
  if (detail::withinGap(root.upbnd, best, gap)) {
    detail::noteOpen(stats, root.upbnd);
    return best;
  }

  const PosePolisher polisher(X, target, th, region, shared);
  // A better centre is polished at once: the best rises to the local optimum near it, and every
  // region at or below that is never stored.
  // A new best: its line, and with useLocal the refinement over the offsets of `box` about it.
  const auto adopt = [&](const Transform3& pose, int q, const Box& box) {
    out::Line() << "Updating solution: curbest " << q;
    result = pose;
    best = q;
    if (!useLocal) return;
    out::Line() << "calling local method...";
    Transform3 L = result;
    const int local =
        local_search_6dof(X, Y, th, best, centredHalfBox(box), &bnb_rsearch_3dof_mcirc, L);
    out::Line() << "local method qual " << local;
    if (local > best) {
      out::Line() << "curbest = " << local;
      result = L;
      best = local;
    }
  };
  // A better centre is polished at once: the best rises to the local optimum near it, and every
  // region at or below that is never stored.
  const auto improve = [&](const Region& s) {
    Transform3 pose = centrePose(frame, reading, s);
    const int q = std::max(s.centre, polisher.polish(pose, 3.0 * th));
    adopt(pose, q, frame.box(s));
  };
  {
    Transform3 pose;
    const int q = polishedSeeds(X, target, Y, th, region, threads, pose, shared);
    if (q >= 0 && q > best) adopt(pose, q, region);  // -1: stopped before any was counted
  }
  using Search = JointSearch<decltype(improve)>;
  Search search(frame, eval, best, gap, keptBytes, shared, control, stats, threads, improve);
  BestFirst<Region, Search> engine(n);
  if (root.centre > best) improve(root);
  engine.table().push(root);
  engine.run(search, control);
  search.count();
  detail::noteOpen(stats, std::max(search.openBound, search.unresolved));
  return best;
}

}  // namespace reg::search
