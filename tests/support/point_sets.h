// Test fixtures shared by the search tests: random point sets, planted motions, direct counts.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reg/core/types.h"

namespace reg::fixture {

// A host-owned 3xN copy of a list of points.
struct Cloud {
  OwnedMatrix3X m;
  explicit Cloud(const std::vector<Vector3>& pts) : m(pts.size()) {
    for (std::size_t i = 0; i < pts.size(); ++i) {
      m.col(i)[0] = pts[i].x;
      m.col(i)[1] = pts[i].y;
      m.col(i)[2] = pts[i].z;
    }
  }
};

// An owning 3xN point set that the tests can fill and hand to the searches.
class Points {
 public:
  Points() = default;
  explicit Points(std::vector<double> coords) : coords_(std::move(coords)) {}

  std::size_t size() const { return coords_.size() / 3; }
  Matrix3X matrix() const { return {coords_.data(), size()}; }
  const double* col(std::size_t i) const { return coords_.data() + 3 * i; }
  void push(double x, double y, double z) { coords_.insert(coords_.end(), {x, y, z}); }
  void set(std::size_t i, const Vector3& p) {
    coords_[3 * i] = p.x;
    coords_[3 * i + 1] = p.y;
    coords_[3 * i + 2] = p.z;
  }
  Vector3 at(std::size_t i) const { return {col(i)[0], col(i)[1], col(i)[2]}; }

 private:
  std::vector<double> coords_;
};

inline Vector3 rotate(const double R[9], const Vector3& p) {
  return {R[0] * p.x + R[3] * p.y + R[6] * p.z, R[1] * p.x + R[4] * p.y + R[7] * p.z,
          R[2] * p.x + R[5] * p.y + R[8] * p.z};
}

inline double dist2(const Vector3& a, const double* b) {
  const double dx = a.x - b[0], dy = a.y - b[1], dz = a.z - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// Number of points p of X for which f(p) lies within th of some point of Y: closed (<= th) or
// strict (< th) test, by brute force.
template <class Map>
int countMatches(const Points& X, const Points& Y, double th, Map f, bool closed = true) {
  int count = 0;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const Vector3 q = f(X.at(i));
    for (std::size_t j = 0; j < Y.size(); ++j) {
      const double d2 = dist2(q, Y.col(j));
      if (closed ? d2 <= th * th : d2 < th * th) {
        ++count;
        break;
      }
    }
  }
  return count;
}

inline int rotationQuality(const Points& X, const Points& Y, double th, const AxisAngle& aa) {
  double R[9];
  rotationMatrix(aa, R);
  return countMatches(X, Y, th, [&R](const Vector3& p) { return rotate(R, p); });
}

// A uniformly random point of the ball of radius `radius`.
inline Vector3 randomInBall(std::mt19937& rng, double radius) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (;;) {
    const Vector3 p{u(rng), u(rng), u(rng)};
    if (p.x * p.x + p.y * p.y + p.z * p.z <= 1.0) return {radius * p.x, radius * p.y, radius * p.z};
  }
}

inline AxisAngle axisAngleOf(const Vector3& r) {
  const double n = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
  if (n < 1e-15) return AxisAngle{};
  return AxisAngle{{r.x / n, r.y / n, r.z / n}, n};
}

// Angle of the rotation taking one rotation matrix to the other.
inline double rotationDistance(const AxisAngle& a, const AxisAngle& b) {
  double A[9], B[9];
  rotationMatrix(a, A);
  rotationMatrix(b, B);
  double trace = 0;  // trace(Aᵀ B)
  for (int i = 0; i < 9; ++i) trace += A[i] * B[i];
  const double c = std::max(-1.0, std::min(1.0, 0.5 * (trace - 1.0)));
  return std::acos(c);
}

// The bounding box of the points, in lo and hi; returns its diagonal.
inline double boundingBox(const Points& P, double lo[3], double hi[3]) {
  for (int k = 0; k < 3; ++k) {
    lo[k] = 1e300;
    hi[k] = -1e300;
  }
  for (std::size_t i = 0; i < P.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], P.col(i)[k]);
      hi[k] = std::max(hi[k], P.col(i)[k]);
    }
  }
  return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

inline Points randomCloud(std::mt19937& rng, int n, double radius) {
  Points p;
  for (int i = 0; i < n; ++i) {
    const Vector3 v = randomInBall(rng, radius);
    p.push(v.x, v.y, v.z);
  }
  return p;
}

// Y = R·X (+ Gaussian noise of deviation sigma); the first `outliers` points of Y are then replaced
// by random points of the same ball.
inline Points rotatedCopy(std::mt19937& rng, const Points& X, const AxisAngle& truth, double sigma,
                          int outliers, double radius) {
  double R[9];
  rotationMatrix(truth, R);
  std::normal_distribution<double> noise(0.0, sigma);
  Points Y;
  for (std::size_t i = 0; i < X.size(); ++i) {
    Vector3 q = rotate(R, X.at(i));
    if (sigma > 0) q = {q.x + noise(rng), q.y + noise(rng), q.z + noise(rng)};
    if (static_cast<int>(i) < outliers) q = randomInBall(rng, radius);
    Y.push(q.x, q.y, q.z);
  }
  return Y;
}

// The bundled Stanford bunny (1,839 points), centred at its centroid.
Points loadBunny();

}  // namespace reg::fixture
