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
  AxisAngle aa = centreVectorRotation();
  if (aa.angle > kPi) aa.angle = kPi;
  return aa;
}

AxisAngle RotationSearchSpaceRegion3DOFS8::centreVectorRotation() const {
  const double sx = lo.x + hi.x, sy = lo.y + hi.y, sz = lo.z + hi.z;  // twice the centre
  const double n = std::sqrt(sx * sx + sy * sy + sz * sz);
  AxisAngle aa;
  if (n < 1e-12) {
    aa.axis = {1.0, 0.0, 0.0};
  } else {
    aa.axis = {sx / n, sy / n, sz / n};
  }
  aa.angle = n * 0.5;
  return aa;
}

double RotationSearchSpaceRegion3DOFS8::uncertaintyAngle() const {
  const double d = (hi.x - lo.x) * 0.5 * kSqrt3;
  return d > kPi ? kPi : d;
}

double RotationSearchSpaceRegion3DOFS8::tightUncertaintyAngle() const {
  const double h[3] = {(hi.x - lo.x) * 0.5, (hi.y - lo.y) * 0.5, (hi.z - lo.z) * 0.5};
  const double c[3] = {(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
  // |r - c| bounds the angle from the centre vector's rotation as well (the rate of turn never
  // exceeds |d|), for every r of the box: half its diagonal.
  const double h2 = h[0] * h[0] + h[1] * h[1] + h[2] * h[2];
  const bool cube = h[1] == h[0] && h[2] == h[0];
  const double plain = cube ? uncertaintyAngle() : std::min(kPi, std::sqrt(h2) * (1.0 + 1e-15));
  if (!(h[0] > 0.0) || !(h[1] > 0.0) || !(h[2] > 0.0)) return plain;
  const double c2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
  // The rate squared is |d|² - g(θ)·|c × d|², g(θ) = (1 - (2 sin(θ/2) / θ)²) / θ², since the
  // part of d across c + t d has the length |(c + t d) × d| / θ = |c × d| / θ. g falls from 1/12
  // at 0 to 0.033 at 5.44 (the farthest corner of the start cube), so it is at least its value
  // at the box's farthest point from the origin; it is taken from below: for small θ the
  // alternating series 1/12 - θ²/360 + θ⁴/20160 - ... cut after its second term.
  double far2 = 0.0;
  for (int k = 0; k < 3; ++k) far2 += (std::fabs(c[k]) + h[k]) * (std::fabs(c[k]) + h[k]);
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
  // The rate is then at most sqrt(d·M·d) with M = (1 - g|c|²) I + g c cᵀ (positive: g|c|² is at
  // most 1 - (2 sin(|c|/2) / |c|)²) all along the segment, and the angle at most that; the
  // largest over the box, the quadratic being convex, is at a corner: d·M·d =
  // (1 - g|c|²)|h|² + g (c·d)², (c·d) at most |c_x| h_x + |c_y| h_y + |c_z| h_z.
  const double along = std::fabs(c[0]) * h[0] + std::fabs(c[1]) * h[1] + std::fabs(c[2]) * h[2];
  const double square = (1.0 - g * c2) * h2 + g * along * along;
  const double tight = std::sqrt(std::max(0.0, square)) * (1.0 + 1e-12);
  return std::min(plain, tight);
}

RotationSearchSpaceRegion3DOFS8 RotationSearchSpaceRegion3DOFS8::ballPart() const {
  const double l[3] = {lo.x, lo.y, lo.z};
  const double u[3] = {hi.x, hi.y, hi.z};
  // The least square of each coordinate over the cube.
  double least[3];
  for (int k = 0; k < 3; ++k) {
    least[k] = l[k] <= 0.0 && u[k] >= 0.0 ? 0.0 : std::min(l[k] * l[k], u[k] * u[k]);
  }
  double pl[3], pu[3];
  for (int k = 0; k < 3; ++k) {
    // A vector of the ball in the cube has r_k² <= π² less the least squares of the others;
    // widened for the rounding, so that no such vector is left out.
    const double rest = least[(k + 1) % 3] + least[(k + 2) % 3];
    const double most = std::sqrt(std::max(0.0, kPiSquared - rest * (1.0 - 1e-12))) * (1.0 + 1e-12);
    pl[k] = std::max(l[k], -most);
    pu[k] = std::min(u[k], most);
    if (!(pl[k] <= pu[k])) return *this;  // no part in the ball
  }
  return {{pl[0], pl[1], pl[2]}, {pu[0], pu[1], pu[2]}};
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
