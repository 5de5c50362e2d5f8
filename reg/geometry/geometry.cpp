#include "reg/geometry/geometry.h"

#include <algorithm>
#include <cmath>

namespace reg::geometry {

namespace {

// Cosine of the angle, seen from the origin, between the ball's centre and the circle in which
// the sphere meets the ball (law of cosines in the triangle origin, ball centre, point of that
// circle). A touching pair (|R - D| = E) has cosine 1, which rounding can push just above 1;
// there the cap is the single touching direction, so the cosine is clamped to 1 rather than
// letting acos turn the pair into a cap that is not a number.
double capCosine(double R, double D, double E) {
  const double c = ((D * D - E * E) + R * R) / (D + D) / R;
  return std::min(c, 1.0);
}

// Signed distance from the origin, along the meridian direction, of the image of the point at
// polar angle a (a < 0 lies across N, a > π across the south pole): cot(a/2). The half-angle form
// cos(a/2) / sin(a/2) stays exact where sin(a) / (1 - cos(a)) would divide by a rounded-away
// 1 - cos(a), that is for |a| below about 1e-8 and for a within about 1e-8 of 2π.
double halfAngleCot(double a) {
  double s, c;
  reg::sincos(0.5 * a, &s, &c);
  return c / s;
}

// The image circle's diameter runs along the meridian of v, between the images of the two
// boundary points at polar angles θ - ρ and θ + ρ. When θ + ρ exceeds π the circle is computed as
// the image of the complementary cap C(-v, π - ρ), which has the same boundary: its polar angle
// and radius are the small ones there, so that θ + ρ near 2π (a cap about a point near the south
// pole with a radius near π) is not rounded before the cotangent magnifies it, and a radius of
// exactly π gives a circle of radius exactly 0.
Circle imageCircle(const Vector3& v, double theta, double angle) {
  const double h = std::sqrt(v.x * v.x + v.y * v.y);
  double tNear, tFar, sign;
  if (theta + angle > kPi) {
    const double thetaC = std::atan2(h, -v.z), angleC = kPi - angle;
    tNear = halfAngleCot(thetaC - angleC);
    tFar = halfAngleCot(thetaC + angleC);
    sign = -1.0;  // distances along the meridian of -v
  } else {
    tNear = halfAngleCot(theta - angle);
    tFar = halfAngleCot(theta + angle);
    sign = 1.0;
  }
  Circle c;
  if (h < 1e-12) {
    // v on the z-axis: the cap is symmetric about the axis and its image centred at the origin.
    c.x = 0.0;
    c.y = 0.0;
  } else {
    const double m = sign * (tNear + tFar) * 0.5;
    c.x = (v.x / h) * m;
    c.y = m * (v.y / h);
  }
  c.r = std::fabs((tNear - tFar) * 0.5);
  return c;
}

}  // namespace

double circleintersection(double R, double D, double E) {
  if (D <= 1e-12) return kPi;
  const double c = capCosine(R, D, E);
  if (c <= -1.0) return kPi;
  return std::acos(c);
}

double circleIntersectionAngle(double R, double D, double E) {
  const double c = capCosine(R, D, E);
  if (c <= -1.0) return -1.0;
  return std::acos(c);
}

double polarAngle(const Vector3& v) {
  return std::atan2(std::sqrt(v.x * v.x + v.y * v.y), v.z);
}

Circle circleSterProj(const Vector3& v, double angle) {
  return imageCircle(v, polarAngle(v), angle);
}

Circle patchSterProj(const Vector3& v, double angle, bool& inside) {
  return patchSterProj(v, polarAngle(v), angle, inside);
}

Circle patchSterProj(const Vector3& v, double theta, double angle, bool& inside) {
  inside = theta - angle >= 0;
  return imageCircle(v, theta, angle);
}

bool patchSterProjCot(const Vector3& v, double h, double cotHalfAngle, Circle& c, bool& inside) {
  // cot(θ/2) = (1 + cos θ) / sin θ = sin θ / (1 - cos θ), with cos θ = z/r and sin θ = h/r for
  // v of length r; each form is taken on the hemisphere where it does not cancel.
  const double r = std::sqrt(h * h + v.z * v.z);
  const double invH = 1.0 / h;
  const double A = v.z >= 0 ? (r + v.z) * invH : h / (r - v.z);
  const double B = cotHalfAngle;
  const double AB = A * B;
  const double BminusA = B - A;
  if (std::fabs(BminusA) <= 5e-13 * (1.0 + AB)) return false;
  inside = A <= B;  // θ >= angle
  const double tNear = (AB + 1.0) / BminusA;
  const double tFar = (AB - 1.0) / (A + B);
  const double m = (tNear + tFar) * 0.5;
  c.x = (v.x * invH) * m;
  c.y = m * (v.y * invH);
  c.r = std::fabs((tNear - tFar) * 0.5);
  return true;
}

HalfPlane halfPlaneSterProj(const Vector3& v, double angle) {
  // The cap's boundary passes through N, so its image is the line perpendicular to the meridian
  // direction of v at distance cot(angle); the image of v, at cot(angle/2), lies beyond it.
  // A radius below 1e-150 is raised to 1e-150: a cap of radius 0 would give an infinite vector,
  // whose side test p·n >= |n|² then compares ∞ with ∞; at 1e-150 the side lies beyond 1e150,
  // within 2e-150 of N, and |n|² stays finite.
  const double h = std::sqrt(v.x * v.x + v.y * v.y);
  const double cot = 1.0 / std::tan(std::max(angle, 1e-150));
  return HalfPlane{(v.x / h) * cot, (v.y / h) * cot};
}

}  // namespace reg::geometry
