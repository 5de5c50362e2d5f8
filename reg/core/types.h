// Value types shared by every search, evaluator and gateway: point matrices, 3-vectors, rotations
// in axis-angle form and rigid transforms as 4x4 homogeneous matrices.
//
// Point matrices are column-major 3xN (or 4xN) arrays of doubles, the layout of a MATLAB real
// double matrix, so that a gateway can look at host arrays without copying them.
#pragma once

#include <cmath>
#include <cstddef>
#include <ostream>

namespace reg {

// The sine and cosine of one angle. GNU's sincos() is not portable; modern compilers fuse the two
// calls into one where the platform has such an instruction or routine.
inline void sincos(double angle, double* s, double* c) {
  *s = std::sin(angle);
  *c = std::cos(angle);
}

constexpr double kPi = 3.141592653589793;
constexpr double kDoubleEpsilon = 2.220446049250313e-16;

struct Vector3 {
  double x;
  double y;
  double z;
};

// A view of n points in 3-D stored elsewhere; point i is (data[3i], data[3i+1], data[3i+2]).
//
// It never owns what it looks at: copying one copies the view, and destroying one releases
// nothing. The memory must outlive every use of the view. Searches take their point sets as views,
// so host arrays, std::vector buffers and OwnedMatrix3X all pass without a copy.
struct Matrix3X {
  const double* data = nullptr;
  std::size_t n = 0;

  constexpr Matrix3X() = default;
  constexpr Matrix3X(const double* points, std::size_t columns) : data(points), n(columns) {}

  const double* col(std::size_t i) const { return data + 3 * i; }
};

// A 3xN point buffer of its own (host allocator), writable, seen by the searches as the Matrix3X
// view it derives from. Never copied.
class OwnedMatrix3X : public Matrix3X {
 public:
  OwnedMatrix3X() = default;
  explicit OwnedMatrix3X(std::size_t columns);  // uninitialised 3 x columns
  ~OwnedMatrix3X();
  OwnedMatrix3X(const OwnedMatrix3X&) = delete;
  OwnedMatrix3X& operator=(const OwnedMatrix3X&) = delete;

  using Matrix3X::col;
  double* col(std::size_t i) { return buffer_ + 3 * i; }
  // Changes the number of columns, keeping the first min(n, columns) points.
  void resize(std::size_t columns);

 private:
  double* buffer_ = nullptr;
};

// n points in homogeneous coordinates, column-major 4xN, owning its buffer. Assignment gives the
// target a copy of its own; moves hand the buffer over.
struct Matrix4X {
  double* data = nullptr;
  std::size_t n = 0;

  Matrix4X() = default;
  explicit Matrix4X(std::size_t columns);  // owning, uninitialised 4 x columns
  ~Matrix4X();
  Matrix4X(const Matrix4X& other);
  Matrix4X& operator=(const Matrix4X& other);
  Matrix4X(Matrix4X&& other) noexcept;
  Matrix4X& operator=(Matrix4X&& other) noexcept;
};

// Rotation by `angle` radians about the unit vector `axis`; the searches produce angles in [0, π]
// and the identity as axis (1, 0, 0), angle 0.
struct AxisAngle {
  Vector3 axis{1.0, 0.0, 0.0};
  double angle = 0.0;
};

// Rigid transform as a column-major 4x4 homogeneous matrix: element (r, c) is m[4c + r], rotation
// in the upper-left 3x3 block, translation in m[12..14], bottom row (0, 0, 0, 1).
struct Transform3 {
  double m[16];

  static Transform3 identity();
  static Transform3 fromRotation(const AxisAngle& rotation);
  static Transform3 fromTranslation(const Vector3& v);

  // Maps p to R·p + t.
  Vector3 apply(const Vector3& p) const;
};

// 3x3 rotation matrix of `rotation`, column-major (R[0][0], R[1][0], R[2][0], R[0][1], ...), from
// the unit quaternion (cos(angle/2), axis·sin(angle/2)).
void rotationMatrix(const AxisAngle& rotation, double R[9]);

// The same from the unit quaternion (w, x, y, z) itself.
void quaternionMatrix(double w, double x, double y, double z, double R[9]);

// a·b through BLAS.
Transform3 operator*(const Transform3& a, const Transform3& b);

std::ostream& operator<<(std::ostream& os, const Vector3& v);

}  // namespace reg
