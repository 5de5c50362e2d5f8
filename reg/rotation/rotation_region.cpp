#include "reg/rotation/rotation_region.h"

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
