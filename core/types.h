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

// n points in 3-D; point i is (data[3i], data[3i+1], data[3i+2]).
//
// A Matrix3X owns its buffer and releases it with the host allocator. One that merely looks at
// memory it does not own (a host array) must have `data` set to null before it is destroyed; use
// BorrowedMatrix3X for that. Never copied: passed by const reference.
struct Matrix3X {
  double* data = nullptr;
  std::size_t n = 0;

  Matrix3X() = default;
  explicit Matrix3X(std::size_t columns);  // owning, uninitialised 3 x columns
  ~Matrix3X();
  Matrix3X(const Matrix3X&) = delete;
  Matrix3X& operator=(const Matrix3X&) = delete;

  double* col(std::size_t i) { return data + 3 * i; }
  const double* col(std::size_t i) const { return data + 3 * i; }
};

// A non-owning 3xN view of memory owned elsewhere (a host array); its pointer is cleared before the
// underlying Matrix3X is destroyed, on every exit path.
class BorrowedMatrix3X {
 public:
  BorrowedMatrix3X(const double* data, std::size_t n) {
    m_.data = const_cast<double*>(data);
    m_.n = n;
  }
  ~BorrowedMatrix3X() { m_.data = nullptr; }
  BorrowedMatrix3X(const BorrowedMatrix3X&) = delete;
  BorrowedMatrix3X& operator=(const BorrowedMatrix3X&) = delete;

  const Matrix3X& get() const { return m_; }

 private:
  Matrix3X m_;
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
  static Transform3 fromTranslation(const Vector3& t);

  // Maps p to R·p + t.
  Vector3 apply(const Vector3& p) const;
};

// 3x3 rotation matrix of `rotation`, column-major (R[0][0], R[1][0], R[2][0], R[0][1], ...), from
// the unit quaternion (cos(angle/2), axis·sin(angle/2)).
void rotationMatrix(const AxisAngle& rotation, double R[9]);

// a·b through BLAS.
Transform3 operator*(const Transform3& a, const Transform3& b);

std::ostream& operator<<(std::ostream& os, const Vector3& v);

}  // namespace reg
