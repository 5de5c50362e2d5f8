// The starts of the 6-DOF search: where the clouds overlap in part, the centroids do not tell the
// offset, and the start must still find the motion.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "reg/registration/pose_polish.h"
#include "reg/translation/nearest_target.h"
#include "tests/support/point_sets.h"

namespace reg::search {
namespace {

using reg::fixture::Points;

// Points on a lumpy closed surface: no symmetry a start could settle on instead of the motion.
Points lumpySurface(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Points P;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = 2.0 * unit(rng) - 1.0, phi = 2.0 * kPi * unit(rng);
    const double s = std::sqrt(1.0 - z * z), theta = std::acos(z);
    const double r =
        1.0 + 0.25 * std::sin(3.0 * theta) * std::cos(2.0 * phi) + 0.15 * std::cos(5.0 * phi) * s;
    P.push(r * s * std::cos(phi), 0.6 * r * s * std::sin(phi), 0.8 * r * z);
  }
  return P;
}

Vector3 centroid(const Points& P) {
  Vector3 m{0, 0, 0};
  for (std::size_t i = 0; i < P.size(); ++i) {
    m.x += P.col(i)[0] / static_cast<double>(P.size());
    m.y += P.col(i)[1] / static_cast<double>(P.size());
    m.z += P.col(i)[2] / static_cast<double>(P.size());
  }
  return m;
}

double largestNorm(const Points& P) {
  double r = 0.0;
  for (std::size_t i = 0; i < P.size(); ++i) {
    const double* p = P.col(i);
    r = std::max(r, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
  }
  return r;
}

int matched(const Points& X, const NearestTarget& target, double th, const Transform3& T) {
  int count = 0;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const Vector3 p = T.apply(X.at(i));
    const double q[3] = {p.x, p.y, p.z};
    if (target.within(q, th, true)) ++count;
  }
  return count;
}

// Two crops of one surface by parallel planes, each with 70% of it (40% shared), the second
// turned by a large angle and moved by about the surface's size; both about their centroids as
// the automatic box searches them, and in a box twice as wide (the votes for an offset then
// count too many cells for an array and go to a table of the cells met).
TEST(PoseSeeds, FindTheMotionOfTwoCropsOfOneSurface) {
  std::mt19937 rng(11);
  const Points surface = lumpySurface(3000, rng);
  const Vector3 normal{0.48, 0.6, 0.64};
  std::vector<double> heights;
  for (std::size_t i = 0; i < surface.size(); ++i) {
    const double* p = surface.col(i);
    heights.push_back(normal.x * p[0] + normal.y * p[1] + normal.z * p[2]);
  }
  std::vector<double> sorted = heights;
  std::sort(sorted.begin(), sorted.end());
  const double low = sorted[sorted.size() * 7 / 10], high = sorted[sorted.size() * 3 / 10];
  double R[9];
  rotationMatrix({{0.36, -0.48, 0.8}, 2.6}, R);
  const Vector3 t{1.4, -0.9, 0.7};
  Points X, Y;
  for (std::size_t i = 0; i < surface.size(); ++i) {
    const Vector3 p = surface.at(i);
    if (heights[i] <= low && i % 4 == 0) X.push(p.x, p.y, p.z);  // a sparser sample, as searched
    if (heights[i] >= high) {
      const Vector3 q = reg::fixture::rotate(R, p);
      Y.push(q.x + t.x, q.y + t.y, q.z + t.z);
    }
  }
  const Vector3 mx = centroid(X), my = centroid(Y);
  Points Xc, Yc;
  for (std::size_t i = 0; i < X.size(); ++i)
    Xc.push(X.col(i)[0] - mx.x, X.col(i)[1] - mx.y, X.col(i)[2] - mx.z);
  for (std::size_t j = 0; j < Y.size(); ++j)
    Yc.push(Y.col(j)[0] - my.x, Y.col(j)[1] - my.y, Y.col(j)[2] - my.z);
  const double th = 0.02;
  const NearestTarget target(Yc.matrix());

  // The motion about the centroids: p -> R·(p + s), s = R^T·(R·mx + t - my).
  const Vector3 Rmx = reg::fixture::rotate(R, mx);
  const Vector3 d{Rmx.x + t.x - my.x, Rmx.y + t.y - my.y, Rmx.z + t.z - my.z};
  const Vector3 s{R[0] * d.x + R[1] * d.y + R[2] * d.z, R[3] * d.x + R[4] * d.y + R[5] * d.z,
                  R[6] * d.x + R[7] * d.y + R[8] * d.z};
  Transform3 truth = Transform3::identity();
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) truth.m[4 * c + r] = R[3 * c + r];
  }
  for (int r = 0; r < 3; ++r) truth.m[12 + r] = R[r] * s.x + R[3 + r] * s.y + R[6 + r] * s.z;
  const int truthQuality = matched(Xc, target, th, truth);
  ASSERT_GT(truthQuality, static_cast<int>(Xc.size()) / 3);

  for (const double wider : {1.0, 2.0}) {
    SCOPED_TRACE(wider);
    const double m = wider * (largestNorm(Xc) + largestNorm(Yc) + th);
    const TranslationSearchSpaceRegion3DOF box{{-m, -m, -m}, {m, m, m}};
    Transform3 pose;
    const int q = polishedSeeds(Xc.matrix(), target, Yc.matrix(), th, box, 4, pose);
    EXPECT_EQ(q, matched(Xc, target, th, pose));
    EXPECT_GE(q, truthQuality * 9 / 10) << "the motion matches " << truthQuality;
    // The rotation found is the motion's: the angle of R_found^T·R below two degrees.
    double trace = 0.0;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) trace += pose.m[4 * c + r] * R[3 * c + r];
    }
    EXPECT_LT(std::acos(std::clamp(0.5 * (trace - 1.0), -1.0, 1.0)), 2.0 * kPi / 180.0);
  }
}

}  // namespace
}  // namespace reg::search
