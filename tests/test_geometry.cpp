// Stereographic images of spherical caps and the cap angle of three distances, against the plain
// geometry of the sphere.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "reg/geometry/geometry.h"

namespace reg::geometry {
namespace {

Vector3 direction(double theta, double phi) {
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

// Image of a unit vector well away from N.
void project(const Vector3& w, double& x, double& y) {
  x = w.x / (1 - w.z);
  y = w.y / (1 - w.z);
}

// ---- Cap angle from three distances ------------------------------------------------------------

TEST(CapAngle, EdgeCases) {
  struct Case {
    const char* name;
    double R, D, E;
    double intersection;  // circleintersection
    double angle;         // circleIntersectionAngle
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"ball centre at the origin", 1, 0, 0.5, kPi, nan},
      {"ball centre within 1e-12 of the origin", 1, 1e-12, 0.5, kPi, nan},
      {"sphere inside the ball", 1, 1, 3, kPi, -1},
      {"sphere touches the ball from outside", 1, 2, 1, 0, 0},
      // 0.1 + 0.1 is exactly 0.2, but the cosine rounds to 1 + 2.2e-16: a touching pair, whose
      // cap is one direction, not a cap that is not a number.
      {"touching pair whose cosine rounds above 1", 0.1, 0.2, 0.1, 0, 0},
      {"right angle", 1, 1, std::sqrt(2.0), kPi / 2, kPi / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(circleintersection(c.R, c.D, c.E), c.intersection, 1e-15);
    if (!std::isnan(c.angle)) {
      EXPECT_NEAR(circleIntersectionAngle(c.R, c.D, c.E), c.angle, 1e-15);
    }
  }
}

// The boundary directions of the cap lie on the sphere of radius R at distance E from the ball's
// centre (law of cosines).
TEST(CapAngle, BoundaryLiesOnTheBallSurface) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.01, 5.0);
  for (int i = 0; i < 2000; ++i) {
    const double R = u(rng), D = u(rng);
    const double lo = std::fabs(R - D), hi = R + D;
    const double E = lo + (hi - lo) * std::uniform_real_distribution<double>(0, 1)(rng);
    const double a = circleIntersectionAngle(R, D, E);
    ASSERT_GE(a, 0);
    EXPECT_NEAR(std::sqrt(R * R + D * D - 2 * R * D * std::cos(a)), E, 1e-9 * (1 + E))
        << R << " " << D << " " << E;
    EXPECT_EQ(circleintersection(R, D, E), a);
  }
}

// ---- Image circles -----------------------------------------------------------------------------

TEST(PatchSterProj, EdgeCases) {
  struct Case {
    const char* name;
    Vector3 v;
    double angle;
    Circle expected;
    bool inside;
  };
  const Vector3 v0 = direction(1.0, 0.5);
  double px, py;
  project(v0, px, py);
  const Vector3 onPole = direction(0.5, 0);
  const Case cases[] = {
      {"south pole", {0, 0, -1}, 0.8, {0, 0, std::tan(0.4)}, true},
      {"north pole", {0, 0, 1}, 0.8, {0, 0, 1 / std::tan(0.4)}, false},
      {"radius 0 is the image of v", v0, 0.0, {px, py, 0}, true},
      {"north pole on the boundary counts as inside", onPole, polarAngle(onPole), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool inside = !c.inside;
    const Circle got = patchSterProj(c.v, c.angle, inside);
    EXPECT_EQ(inside, c.inside);
    if (std::string(c.name).find("boundary") != std::string::npos) continue;  // line case
    EXPECT_NEAR(got.x, c.expected.x, 1e-14);
    EXPECT_NEAR(got.y, c.expected.y, 1e-14);
    EXPECT_NEAR(got.r, c.expected.r, 1e-14);
    const Circle plain = circleSterProj(c.v, c.angle);
    EXPECT_EQ(plain.x, got.x);
    EXPECT_EQ(plain.y, got.y);
    EXPECT_EQ(plain.r, got.r);
  }
}

// Random caps: boundary directions project onto the circle, and the centre's image falls in the
// disc exactly when the cap's image is the disc.
TEST(PatchSterProj, BoundaryProjectsOntoTheCircle) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    const double theta = std::acos(1 - 2 * u(rng)), phi = 2 * kPi * u(rng);
    const double rho = kPi * u(rng);
    if (std::fabs(theta - rho) < 1e-3) continue;  // near-line caps: next test
    const Vector3 v = direction(theta, phi);
    bool inside;
    const Circle c = patchSterProj(v, rho, inside);
    EXPECT_EQ(inside, theta > rho);
    // Orthonormal frame (v, e1, e2).
    const Vector3 e1 = direction(theta + kPi / 2, phi);
    const Vector3 e2{-std::sin(phi), std::cos(phi), 0};
    for (int k = 0; k < 16; ++k) {
      const double psi = 2 * kPi * k / 16;
      const double cr = std::cos(rho), sr = std::sin(rho), cp = std::cos(psi), sp = std::sin(psi);
      const Vector3 w{cr * v.x + sr * (cp * e1.x + sp * e2.x),
                      cr * v.y + sr * (cp * e1.y + sp * e2.y),
                      cr * v.z + sr * (cp * e1.z + sp * e2.z)};
      if (w.z > 0.9) continue;  // the reference projection cancels near N
      double x, y;
      project(w, x, y);
      EXPECT_NEAR(std::hypot(x - c.x, y - c.y), c.r, 1e-11 * (1 + c.r + std::hypot(x, y)))
          << "theta " << theta << " rho " << rho << " psi " << psi;
      ++checked;
    }
    if (v.z < 0.9) {
      double x, y;
      project(v, x, y);
      EXPECT_EQ(std::hypot(x - c.x, y - c.y) < c.r, inside) << theta << " " << rho;
    }
  }
  EXPECT_GT(checked, 10000);
}

// Caps whose boundary passes within 1e-11 .. 1e-7 of N, outside the line-case window. In the form
// sin(a) / (1 - cos(a)) the far end of the diameter divides by a 1 - cos(a) rounded to 0 (for
// |a| < 1.5e-8) and the circle is not a number; cot(a/2) keeps it at 2/a.
TEST(PatchSterProj, NearLineCapsGiveFiniteAccurateCircles) {
  struct Case {
    const char* name;
    double theta;
  };
  const Case centres[] = {{"moderate", 0.3},
                          {"equator", kPi / 2},
                          {"southern", 2.5},
                          {"near the south pole, radius near π", kPi - 1e-6}};
  for (const Case& centre : centres) {
    for (double a : {1e-11, -1e-11, 1e-9, -1e-9, 1e-7, -1e-7}) {
      SCOPED_TRACE(std::string(centre.name) + " offset " + std::to_string(a));
      const double rho = centre.theta - a;
      const Vector3 v = direction(centre.theta, 0.7);
      bool inside;
      const Circle c = patchSterProj(v, rho, inside);
      ASSERT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.r));
      EXPECT_EQ(inside, a > 0);
      // Ends of the diameter along the meridian direction (cos 0.7, sin 0.7), turned back into
      // the signed polar angles θ - ρ and θ + ρ of the boundary points they are images of
      // (t = cot(α/2)). The far end is a difference of two numbers of size 2/|a|, so it is known
      // to about 1e-16 · 2/|a| in the plane.
      const double m = c.x * std::cos(0.7) + c.y * std::sin(0.7);
      const double e0 = m + c.r, e1 = m - c.r;
      const double nearEnd = std::fabs(e0) > std::fabs(e1) ? e0 : e1;
      const double farEnd = nearEnd == e0 ? e1 : e0;
      const double theta = polarAngle(v);
      EXPECT_NEAR(2 * std::atan(1 / nearEnd), theta - rho, 1e-15);
      EXPECT_NEAR(2 * std::atan2(1.0, farEnd), theta + rho,
                  2e-15 + 1e-15 * std::fabs(nearEnd) * 2 / (1 + farEnd * farEnd));
      EXPECT_NEAR(std::fabs(nearEnd), 2 / std::fabs(a), 1e-4 * 2 / std::fabs(a));
    }
  }
}

TEST(PolarAngle, StaysANumberAndAccurateAtThePoles) {
  // A rotated unit vector whose third component rounds above 1.
  EXPECT_EQ(polarAngle({0, 0, 1 + 2.2e-16}), 0.0);
  EXPECT_EQ(polarAngle({0, 0, -1 - 2.2e-16}), kPi);
  // 1e-9 from N: acos(cos(1e-9)) is acos(1) = 0 in double.
  const Vector3 near = direction(1e-9, 0.3);
  EXPECT_NEAR(polarAngle(near), 1e-9, 1e-24);
  const Vector3 south = direction(kPi - 1e-9, 0.3);
  EXPECT_NEAR(kPi - polarAngle(south), 1e-9, 1e-15);
  bool inside;
  const Circle c = patchSterProj({1e-17, 0, 1 + 2.2e-16}, 0.5, inside);
  EXPECT_TRUE(std::isfinite(c.r));
  EXPECT_FALSE(inside);
}

// ---- Half-planes -------------------------------------------------------------------------------

TEST(HalfPlaneSterProj, EquatorialHemisphere) {
  const HalfPlane h = halfPlaneSterProj({1, 0, 0}, kPi / 2);
  EXPECT_EQ(h.x, 1 / std::tan(kPi / 2));
  EXPECT_EQ(h.y, 0.0);
}

// Line-case caps: boundary directions project onto the line p·n = |n|², and the image of v lies
// on the side.
TEST(HalfPlaneSterProj, BoundaryProjectsOntoTheLine) {
  for (double rho : {1e-6, 0.1, 0.7, 1.2, 1.5}) {
    for (double phi : {0.0, 1.0, 2.5, -2.0}) {
      const Vector3 v = direction(rho, phi);
      const HalfPlane h = halfPlaneSterProj(v, rho);
      const double n = std::hypot(h.x, h.y);
      EXPECT_NEAR(n, 1 / std::tan(rho), 1e-12 / std::tan(rho));
      // The boundary point farthest from N, at polar angle 2ρ on v's meridian, and others.
      for (double psi : {0.0, 0.5, -1.0, 2.0}) {
        const Vector3 e1 = direction(rho + kPi / 2, phi);
        const Vector3 e2{-std::sin(phi), std::cos(phi), 0};
        const double cr = std::cos(rho), sr = std::sin(rho);
        const Vector3 w{cr * v.x + sr * (std::cos(psi) * e1.x + std::sin(psi) * e2.x),
                        cr * v.y + sr * (std::cos(psi) * e1.y + std::sin(psi) * e2.y),
                        cr * v.z + sr * (std::cos(psi) * e1.z + std::sin(psi) * e2.z)};
        if (w.z > 0.9) continue;
        double x, y;
        project(w, x, y);
        EXPECT_NEAR((x * h.x + y * h.y) / n, n, 1e-10 * (1 + std::hypot(x, y)))
            << rho << " " << psi;
      }
      double x, y;
      project(v, x, y);
      EXPECT_GT(x * h.x + y * h.y, h.x * h.x + h.y * h.y);
    }
  }
}

// A cap of radius 0 touching N would give an infinite vector, whose side test compares ∞ with ∞
// and takes a whole quadrant of the plane; the vector stays finite and its side far away.
TEST(HalfPlaneSterProj, RadiusZeroStaysFinite) {
  const HalfPlane h = halfPlaneSterProj(direction(1e-13, 0.8), 0.0);
  ASSERT_TRUE(std::isfinite(h.x) && std::isfinite(h.y));
  const double n2 = h.x * h.x + h.y * h.y;
  ASSERT_TRUE(std::isfinite(n2));
  EXPECT_FALSE(1e6 * h.x + 1e6 * h.y >= n2);
}

}  // namespace
}  // namespace reg::geometry
