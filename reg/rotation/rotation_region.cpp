#include "reg/rotation/rotation_region.h"

#include <algorithm>
#include <cmath>

#include "reg/search/octants.h"

namespace reg::search {

namespace {

constexpr double kPiSquared = 9.869604401089358;
constexpr double kSqrt3 = 1.7320508075688772;

bool inBall(double x, double y, double z) {
  return x * x + y * y + z * z <= kPiSquared;
}

}  // namespace

RotationSearchSpaceRegion3DOFS8 RotationSearchSpaceRegion3DOFS8::whole() {
  return {{-kPi, -kPi, -kPi}, {kPi, kPi, kPi}};
}

AxisAngle RotationSearchSpaceRegion3DOFS8::centreRotation() const {
  const double sx = lo.x + hi.x, sy = lo.y + hi.y, sz = lo.z + hi.z;  // twice the centre
  const double n = std::sqrt(sx * sx + sy * sy + sz * sz);
  AxisAngle aa;
  if (n < 1e-12) {
    aa.axis = {1.0, 0.0, 0.0};
  } else {
    aa.axis = {sx / n, sy / n, sz / n};
  }
  aa.angle = n * 0.5;
  if (aa.angle > kPi) aa.angle = kPi;
  return aa;
}

double RotationSearchSpaceRegion3DOFS8::uncertaintyAngle() const {
  const double d = (hi.x - lo.x) * 0.5 * kSqrt3;
  return d > kPi ? kPi : d;
}

AxisAngle RotationSearchSpaceRegion3DOFS8::centreVectorRotation() const {
  AxisAngle aa = centreRotation();
  const double sx = lo.x + hi.x, sy = lo.y + hi.y, sz = lo.z + hi.z;  // twice the centre
  aa.angle = std::sqrt(sx * sx + sy * sy + sz * sz) * 0.5;
  return aa;
}

double RotationSearchSpaceRegion3DOFS8::tightUncertaintyAngle() const {
  // |r - c| <= sqrt(3) h bounds the angle from the centre vector's rotation as well (the rate of
  // turn never exceeds |d|), for every r of the cube.
  const double plain = uncertaintyAngle();
  const double h = (hi.x - lo.x) * 0.5;
  const double c[3] = {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
  const double c2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
  if (!(h > 0.0)) return plain;
  // The rate squared is |d|² - g(θ)·|c × d|², g(θ) = (1 - (2 sin(θ/2) / θ)²) / θ², since the
  // part of d across c + t d has the length |(c + t d) × d| / θ = |c × d| / θ. g falls from 1/12
  // at 0 to 0.033 at 5.44 (the farthest corner of the start cube), so it is at least its value
  // at the cube's farthest point from the origin; it is taken from below: for small θ the
  // alternating series 1/12 - θ²/360 + θ⁴/20160 - ... cut after its second term.
  double far2 = 0.0;
  for (const double x : c) far2 += (std::fabs(x) + h) * (std::fabs(x) + h);
  const double far = std::sqrt(far2);
  if (!(far < 6.5)) return plain;
  double g;
  if (far < 0.5) {
    g = 1.0 / 12.0 - far2 / 360.0;
  } else {
    g = (far2 - 2.0 + 2.0 * std::cos(far)) / (far2 * far2);
  }
  g = g * (1.0 - 1e-9) - 1e-15;
  if (!(g > 0.0)) return plain;
  // The rate is then at most sqrt(d·M·d) with M = (1 - g|c|²) I + g c cᵀ all along the segment,
  // and the angle at most that; the largest over the cube, the quadratic being convex, is at a
  // corner: d·M·d = 3h²(1 - g|c|²) + g (c·d)², (c·d) at most h (|c_x| + |c_y| + |c_z|).
  const double l1 = std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]);
  const double across = 3.0 * c2 - l1 * l1;  // >= 0
  const double factor = 3.0 - g * std::max(0.0, across);
  const double tight = h * std::sqrt(std::max(0.0, factor)) * (1.0 + 1e-12);
  return std::min(plain, tight);
}

bool RotationSearchSpaceRegion3DOFS8::ballTest() const {
  if (inBall((lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5)) return true;
  for (int corner = 0; corner < 8; ++corner) {
    if (inBall(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z)) {
      return true;
    }
  }
  return false;
}

int split(RotationSearchSpaceRegion3DOFS8 region, RotationSearchSpaceRegion3DOFS8** children) {
  RotationSearchSpaceRegion3DOFS8 made[8];
  return detail::copyToHeap(made, split(region, made), children);
}

int split(const RotationSearchSpaceRegion3DOFS8& region,
          RotationSearchSpaceRegion3DOFS8* children) {
  if (region.hi.x - region.lo.x < kDoubleEpsilon) return 0;
  const Vector3 m{(region.lo.x + region.hi.x) * 0.5, (region.lo.y + region.hi.y) * 0.5,
                  (region.lo.z + region.hi.z) * 0.5};
  // Near π a cube one representable step wide passes the size test, but halving gives it back.
  if (!detail::halvable(region.lo, m, region.hi)) return 0;
  return detail::writeOctants(
      region, m, children, [](const RotationSearchSpaceRegion3DOFS8& o) { return o.ballTest(); });
}

std::ostream& operator<<(std::ostream& os, const RotationSearchSpaceRegion3DOFS8& region) {
  return os << "[(" << region.lo.x << " " << region.lo.y << " " << region.lo.z << ")"
            << " (" << region.hi.x << " " << region.hi.y << " " << region.hi.z << ")]";
}

}  // namespace reg::search
