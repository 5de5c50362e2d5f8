// Whether a point lies within a distance of the reference set: the one question every bound of
// the 6-DOF search asks, once per point of X and per region.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "reg/core/types.h"

namespace reg::search {

// An index over the points of Y that answers closed distance tests: within(q, r) is true when
// some point y of Y has |q - y| <= r. Built once per search and only read afterwards, so any
// number of threads may query it at once. It borrows Y.
class NearestTarget {
 public:
  // `resolution`: the distances the tests will mostly ask about (the threshold); with a positive
  // one, a grid of distances to Y with cells of about half of it answers most tests in constant
  // time, the tree deciding only the tests within a cell's reach of their radius.
  explicit NearestTarget(const Matrix3X& Y, double resolution = 0.0, int threads = 1);
  ~NearestTarget();
  NearestTarget(const NearestTarget&) = delete;
  NearestTarget& operator=(const NearestTarget&) = delete;

  // With `strict`, |q - y| < r instead.
  bool within(const double q[3], double r, bool strict = false) const;
  // The point of Y nearest to q if it lies within r: its column, and its squared distance in
  // *d2; -1 when none does.
  long nearest(const double q[3], double r, double* d2) const;
  // Whether accept(j) holds for some point j of Y within r of q (|q - y| <= r).
  template <class Accept>
  bool anyWithin(const double q[3], double r, Accept& accept) const {
    return anyWithin(
        q, r, [](void* f, std::size_t j) { return (*static_cast<Accept*>(f))(j); }, &accept);
  }
  bool anyWithin(const double q[3], double r, bool (*accept)(void*, std::size_t),
                 void* context) const;
  const double* point(std::size_t j) const { return Y_.col(j); }
  // The directions within an angle sigma (at most π) of a centre direction, with the
  // trigonometry the tests need, computed once for many tests.
  struct Cone {
    explicit Cone(double sigma);
    double cosSigma, sinSigma;
    double chord;  // 2 sin(sigma / 2): the cap of radius rho lies within rho * chord of its centre
  };
  // The same uncertainty seen from Y: a point y can meet R(u + d), R within the cone's angle of
  // R0 and d in the box [-h, h], only if R0^T·y lies within th + chord·|y| of the box u + [-h, h]
  // (the inverse rotations lie within the same angle of R0^T).
  struct Box {
    const double* R;  // R0, 3x3 column-major
    double u[3];
    double h[3];
    double th;
  };
  // Whether some point of Y lies within tol of the spherical cap of the directions of `cone`
  // about the unit vector a, on the sphere of radius rho about the origin (closed test), and,
  // given `box`, also passes its test.
  bool nearCap(const double a[3], double rho, const Cone& cone, double tol,
               const Box* box = nullptr) const;
  // For a transform that rotates before it moves: the offsets s of a box s0 + [-h, h] seen from
  // the cap's point q = s0 + rho·a. A point y can meet R·x + s + e, R within the cone's angle of
  // R0, |e| <= th, only if y - q lies within reach = th + chord·|x| of [-h, h]. With `near2`,
  // also only if some offset s of the box has |y - s| within th of |x|: the box's distances from y
  // (nearest and farthest) reach into [|x| - th, |x| + th], whose squares are [far2, near2], and
  // `c` is q - s0 = R0·x.
  struct Offsets {
    double q[3];
    double h[3];
    double reach;
    double c[3] = {0, 0, 0};
    double far2 = 0.0;
    double near2 = -1.0;  // none
    // With `near2`: th, and the rounding allowed for.
    double th = 0.0, slack = 0.0;
  };
  // nearCap for the cap moved by s0: whether some y of Y has y - s0 within tol of the cap and,
  // given `offsets`, passes its test.
  bool nearMovedCap(const double s0[3], const double a[3], double rho, const Cone& cone, double tol,
                    const Offsets* offsets) const;
  // Y seen from an offset s0 for the moved-cap tests of one region: the points y - s0 by
  // increasing norm. Building one costs a sort of Y, worth it for targets up to kViewPoints.
  // A view is made again only when its index or its offset changes: the children of a region
  // whose rotation is halved share its offset.
  struct MovedView {
    unsigned long long of = 0;  // the index it was made from (its serial number), 0 for none
    double s0[3] = {0, 0, 0};
    std::vector<std::pair<double, std::size_t>> order;
    std::vector<double> norms;
    std::vector<double> points;  // y - s0 in the order of norms
    // The same, rounded to float per axis, for a quick first look at many points at once; `slack`
    // covers their rounding.
    std::vector<float> px, py, pz;
    double slack = 0.0;
  };
  static constexpr std::size_t kViewPoints = 2048;
  std::size_t size() const { return norms_.size(); }
  void view(const double s0[3], MovedView& out) const;
  // within(q, r, strict) through a view, for the points near its s0: the same answer.
  bool within(const MovedView& view, const double q[3], double r, bool strict) const;
  // nearMovedCap through the view of its s0.
  bool nearMovedCap(const MovedView& view, const double a[3], double rho, const Cone& cone,
                    double tol, const Offsets* offsets) const;
  // A point of Y seen from an offset s0, as a view from s0 holds it: z = y - s0 and its norm.
  struct Seen {
    std::size_t j;  // its column
    double z[3];
    double eta;
  };
  Seen seen(std::size_t j, const double s0[3]) const {
    const double* y = Y_.col(j);
    Seen out{j, {y[0] - s0[0], y[1] - s0[1], y[2] - s0[2]}, 0.0};
    out.eta = std::sqrt(out.z[0] * out.z[0] + out.z[1] * out.z[1] + out.z[2] * out.z[2]);
    return out;
  }
  // Every point of Y that nearMovedCap(view, ...) with these offsets accepts, appended to `out`;
  // false, with more than `most` appended, when there are more.
  bool collectMovedCap(const MovedView& view, const double a[3], double rho, const Cone& cone,
                       double tol, const Offsets& offsets, std::vector<Seen>& out,
                       std::size_t most) const;
  // The same through the tree, for the cap moved by s0.
  bool collectMovedCap(const double s0[3], const double a[3], double rho, const Cone& cone,
                       double tol, const Offsets& offsets, std::vector<Seen>& out,
                       std::size_t most) const;
  // Whether nearMovedCap(view of s0, ...) accepts the point y seen from s0: the same test, of one
  // point. Inline, as the two below: the 6-DOF search asks them in its innermost loops.
  static bool movedCapHas(const Seen& y, const double a[3], double rho, const Cone& cone,
                          double tol, const Offsets& offsets);
  // Whether the point w lies within tol of the cap of the directions of `cone` about the unit
  // vector a on the sphere of radius rho about the origin (closed test).
  static bool nearCapPoint(const double w[3], const double a[3], double rho, const Cone& cone,
                           double tol);
  // With the box's tests of `offsets` (near2), whether z = y - s0 at norm eta (a·z = eta·along)
  // can lie within th of the cap moved by some offset b of the box, where z is outside the cap's
  // cone: for any unit n, |z - b - p| >= n·z - h_box(n) - h_cap(n) over b and the cap's points p,
  // h being the largest n·b (the box's support, the sum of h_k |n_k|) and n·p. With n from the
  // rim point nearest z towards z, that is the distance from z to the rim less the box's extent
  // along n, where the cap's tol allows half the box's diagonal.
  static bool nearRimOfBox(const double z[3], double eta, double along, const double a[3],
                           double rho, const Cone& cone, const Offsets& offsets);
  // Whether the point of norm eta and unit direction d lies within tol of the cap; `along` is a·d.
  // Inside the cone of the cap (its angle beta to a at most sigma) the nearest point of the cap is
  // on the ray through the point, at distance |eta - rho|; outside it is on the rim, in the plane
  // of a and the point: d^2 = eta^2 + rho^2 - 2 eta rho cos(beta - sigma).
  static bool nearRim(double eta, double along, double rho, const Cone& cone, double tol) {
    if (along >= cone.cosSigma) return std::fabs(eta - rho) <= tol;
    const double across = std::sqrt(std::max(0.0, 1.0 - along * along));
    const double cosGap = along * cone.cosSigma + across * cone.sinSigma;
    return eta * eta + rho * rho - 2.0 * eta * rho * cosGap <= tol * tol * (1.0 + 1e-12);
  }
  // Whether d = y - q lies within reach of the box [-h, h] of `offsets` (always without one).
  static bool inOffsets(const double d[3], const Offsets* offsets) {
    if (offsets == nullptr) return true;
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double out = std::fabs(d[k]) - offsets->h[k];
      if (out > 0.0) d2 += out * out;
    }
    const double reach = offsets->reach * (1.0 + 1e-12);
    if (d2 > reach * reach) return false;
    if (offsets->near2 < 0.0) return true;
    double near2 = 0.0, far2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double z = std::fabs(d[k] + offsets->c[k]);  // |y - s0| along the axis
      const double out = z - offsets->h[k];
      if (out > 0.0) near2 += out * out;
      far2 += (z + offsets->h[k]) * (z + offsets->h[k]);
    }
    return near2 <= offsets->near2 && far2 >= offsets->far2;
  }
  // Heap bytes of the index.
  std::size_t bytes() const;

 private:
  std::size_t treeBytes() const;
  // The cap tests' search of the tree: the points within the result's radius of q at a distance
  // from s0 within tol of rho.
  template <class Result>
  void searchShell(Result& result, const double q[3], const double s0[3], double rho,
                   double tol) const;
  Matrix3X Y_;  // borrowed: the points every test reads (the tree's cloud views the same columns)
  struct Tree;
  std::unique_ptr<Tree> tree_;
  unsigned long long serial_;  // distinct for every index made in the process
  // Bounds of the distance from q to Y: [lower, upper]; with `cell`, q's cell of the grid, -1
  // outside it.
  void distanceBounds(const double q[3], double& lower, double& upper, long* cell = nullptr) const;
  // The grid: distances from the cell centres to Y, over the bounding box of Y widened by a
  // margin; empty without a resolution.
  std::vector<float> grid_;
  // Per cell, the column of the point of Y nearest to its centre.
  std::vector<std::uint32_t> nearestOf_;
  // The points of Y by increasing norm: norms, and unit directions (zero for the origin).
  std::vector<double> norms_;
  std::vector<double> directions_;
  std::vector<double> points_;
  double origin_[3] = {0, 0, 0};
  double cell_ = 0.0;
  double reach_ = 0.0;  // half the cell diagonal, rounding of the stored distance included
  long dims_[3] = {0, 0, 0};
  double boxLo_[3] = {0, 0, 0}, boxHi_[3] = {0, 0, 0};  // the bounding box of Y
};

inline bool NearestTarget::movedCapHas(const Seen& y, const double a[3], double rho,
                                       const Cone& cone, double tol, const Offsets& offsets) {
  // The tests of a view's scan, in their order.
  if (!(tol >= 0.0) || y.eta < rho - tol || y.eta > rho + tol) return false;
  const double* z = y.z;
  const double d[3] = {z[0] - rho * a[0], z[1] - rho * a[1], z[2] - rho * a[2]};
  if (!inOffsets(d, &offsets)) return false;
  const double along = y.eta > 0.0 ? (a[0] * z[0] + a[1] * z[1] + a[2] * z[2]) / y.eta : 1.0;
  return nearRim(y.eta, along, rho, cone, tol) &&
         nearRimOfBox(z, y.eta, along, a, rho, cone, offsets);
}

inline bool NearestTarget::nearRimOfBox(const double z[3], double eta, double along,
                                        const double a[3], double rho, const Cone& cone,
                                        const Offsets& offsets) {
  if (offsets.near2 < 0.0 || !(eta > 0.0)) return true;
  // Inside the cone the nearest point of the cap is on the ray, and the shell's test decides.
  if (along >= cone.cosSigma) return true;
  const double across = std::sqrt(std::max(0.0, 1.0 - along * along));
  if (!(across > 1e-9)) return true;
  // In the plane of a and z, with t the unit tangent from a towards z: z = eta (along a +
  // across t), the rim point p = rho (cos σ a + sin σ t), and n = z - p = na a + nt t.
  const double na = eta * along - rho * cone.cosSigma;
  const double nt = eta * across - rho * cone.sinSigma;
  const double length = std::sqrt(na * na + nt * nt);
  if (!(length > 0.0)) return true;
  // n = alpha a + beta z, for the box's support sum h_k |n_k|.
  const double beta = nt / (across * eta);
  const double alpha = na - beta * eta * along;
  double box = 0.0;
  for (int k = 0; k < 3; ++k) box += offsets.h[k] * std::fabs(alpha * a[k] + beta * z[k]);
  // The cap's support along n: its directions lie within σ of a, so length cos(max(0, angle(n, a)
  // - σ)), the sine of that angle being |nt| / length.
  const double cap =
      na >= cone.cosSigma * length ? length : na * cone.cosSigma + std::fabs(nt) * cone.sinSigma;
  const double nz = eta * (na * along + nt * across);
  return nz - rho * cap - box <= (offsets.th + offsets.slack) * length;
}

inline bool NearestTarget::nearCapPoint(const double w[3], const double a[3], double rho,
                                        const Cone& cone, double tol) {
  const double eta = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  if (!(tol >= 0.0) || std::fabs(eta - rho) > tol) return false;
  const double along = eta > 0.0 ? (a[0] * w[0] + a[1] * w[1] + a[2] * w[2]) / eta : 1.0;
  return nearRim(eta, along, rho, cone, tol);
}

}  // namespace reg::search
