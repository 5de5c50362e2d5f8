/*
 * Manages the host-allocator buffers behind the owning point matrices and builds, applies and
 * multiplies rigid transforms. An axis-angle rotation becomes a half-angle quaternion, then a 3x3
 * matrix, then the upper-left block of a 4x4 one. All matrices are column-major, so the 3x3 and
 * 4x4 forms differ in column stride.
 */
#include "reg/core/types.h"

#include <cstring>
#include <utility>

#include "reg/core/blas.h"
#include "reg/core/host.h"

namespace reg {

// The base view is constructed before buffer_ exists, so it starts null and the body points it at
// the buffer.
OwnedMatrix3X::OwnedMatrix3X(std::size_t columns)
    : Matrix3X(nullptr, columns), buffer_(host::allocateArray<double>(3 * columns)) {
  data = buffer_;
}

OwnedMatrix3X::~OwnedMatrix3X() {
  host::release(buffer_);
}

void OwnedMatrix3X::resize(std::size_t columns) {
  buffer_ = static_cast<double*>(host::reallocate(buffer_, 3 * columns * sizeof(double)));
  // The block may have moved; the inherited view must follow buffer_, or searches would read
  // released memory.
  data = buffer_;
  n = columns;
}

Matrix4X::Matrix4X(std::size_t columns)
    : data(host::allocateArray<double>(4 * columns)), n(columns) {}

Matrix4X::~Matrix4X() {
  host::release(data);
}

Matrix4X::Matrix4X(const Matrix4X& other)
    : data(host::allocateArray<double>(4 * other.n)), n(other.n) {
  if (n > 0) std::memcpy(data, other.data, 4 * n * sizeof(double));
}

Matrix4X& Matrix4X::operator=(const Matrix4X& other) {
  if (this != &other) {
    // The swap leaves the old buffer in `copy`, whose destructor releases it.
    Matrix4X copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Matrix4X::Matrix4X(Matrix4X&& other) noexcept : data(other.data), n(other.n) {
  other.data = nullptr;
  other.n = 0;
}

// Swapping leaves the target's old buffer with `other`, which releases it when destroyed;
// self-move changes nothing.
Matrix4X& Matrix4X::operator=(Matrix4X&& other) noexcept {
  std::swap(data, other.data);
  std::swap(n, other.n);
  return *this;
}

Transform3 Transform3::identity() {
  Transform3 t{};
  t.m[0] = t.m[5] = t.m[10] = t.m[15] = 1.0;
  return t;
}

Transform3 Transform3::fromRotation(const AxisAngle& rotation) {
  double R[9];
  rotationMatrix(rotation, R);
  Transform3 t = identity();
  for (int c = 0; c < 3; ++c) {
    // Strides differ: R[3] (row 0, column 1) goes to m[4].
    for (int r = 0; r < 3; ++r) t.m[4 * c + r] = R[3 * c + r];
  }
  return t;
}

Transform3 Transform3::fromTranslation(const Vector3& v) {
  Transform3 t = identity();
  t.m[12] = v.x;
  t.m[13] = v.y;
  t.m[14] = v.z;
  return t;
}

// Assumes the bottom row (0, 0, 0, 1), so there is no division by a fourth coordinate.
Vector3 Transform3::apply(const Vector3& p) const {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
          m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

void rotationMatrix(const AxisAngle& rotation, double R[9]) {
  double s, w;
  sincos(rotation.angle * 0.5, &s, &w);
  quaternionMatrix(w, rotation.axis.x * s, rotation.axis.y * s, rotation.axis.z * s, R);
}

// Holds only for unit length. Half a turn about z, (0, 0, 0, 1), gives diag(-1, -1, 1).
void quaternionMatrix(double w, double x, double y, double z, double R[9]) {
  // Column-major: R[3c + r] is row r, column c.
  R[0] = 1 - 2 * (y * y + z * z);
  R[1] = 2 * (x * y + w * z);
  R[2] = 2 * (x * z - w * y);
  R[3] = 2 * (x * y - w * z);
  R[4] = 1 - 2 * (x * x + z * z);
  R[5] = 2 * (y * z + w * x);
  R[6] = 2 * (x * z + w * y);
  R[7] = 2 * (y * z - w * x);
  R[8] = 1 - 2 * (x * x + y * y);
}

// The product applies b first, then a.
Transform3 operator*(const Transform3& a, const Transform3& b) {
  Transform3 c;
  blas::dgemm(4, 4, 4, a.m, 4, b.m, 4, c.m, 4);
  return c;
}

std::ostream& operator<<(std::ostream& os, const Vector3& v) {
  return os << "(" << v.x << " " << v.y << " " << v.z << ")";
}

}  // namespace reg
