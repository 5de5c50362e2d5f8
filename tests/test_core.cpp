// Value types: rotation matrices, 4x4 products through BLAS, ownership of point buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reg/core/host.h"
#include "reg/core/types.h"

namespace reg {
namespace {

void expectMatrix3Near(const double* R, const std::vector<double>& expected, double tol) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], expected[i], tol) << "element " << i;
}

TEST(RotationMatrix, AngleZeroIsIdentityWhateverTheAxis) {
  const Vector3 axes[] = {{1, 0, 0}, {0, 0, 1}, {0.6, 0.0, 0.8}, {0, 0, 0}};
  for (const Vector3& axis : axes) {
    double R[9];
    rotationMatrix({axis, 0.0}, R);
    expectMatrix3Near(R, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0);
  }
}

TEST(RotationMatrix, HalfTurnAboutZ) {
  double R[9];
  rotationMatrix({{0, 0, 1}, kPi}, R);
  expectMatrix3Near(R, {-1, 0, 0, 0, -1, 0, 0, 0, 1}, 1e-15);
}

// Against Rodrigues' formula R = I + sin(a)K + (1 - cos(a))K², written out independently.
TEST(RotationMatrix, AgreesWithRodriguesAndIsColumnMajor) {
  const Vector3 u{2.0 / 7.0, 3.0 / 7.0, 6.0 / 7.0};
  for (double angle : {0.3, 1.7, 3.0, kPi}) {
    const double s = std::sin(angle), c = 1.0 - std::cos(angle);
    const double K[3][3] = {{0, -u.z, u.y}, {u.z, 0, -u.x}, {-u.y, u.x, 0}};
    double R[9];
    rotationMatrix({u, angle}, R);
    for (int r = 0; r < 3; ++r) {
      for (int col = 0; col < 3; ++col) {
        double K2 = 0;
        for (int k = 0; k < 3; ++k) K2 += K[r][k] * K[k][col];
        const double expected = (r == col ? 1.0 : 0.0) + s * K[r][col] + c * K2;
        EXPECT_NEAR(R[3 * col + r], expected, 1e-14)
            << "angle " << angle << " (" << r << "," << col << ")";
      }
    }
  }
}

TEST(Transform3, ProductThroughBlasMatchesHandComputedValues) {
  // A has entries 1..16 in storage order, B is a permutation plus a scale; products by hand.
  Transform3 A, B;
  for (int i = 0; i < 16; ++i) A.m[i] = i + 1;
  B = Transform3::identity();
  B.m[0] = 2;   // column 0 of B: (2, 0, 0, 0)
  B.m[12] = 1;  // column 3 of B: (1, 0, 0, 1)
  B.m[13] = 1;  //                (1, 1, 0, 1)
  const Transform3 C = A * B;
  // Column c of A·B is A times column c of B.
  const double expected[16] = {2,  4,  6,  8,    // 2·A(:,0)
                               5,  6,  7,  8,    // A(:,1)
                               9,  10, 11, 12,   // A(:,2)
                               19, 22, 25, 28};  // A(:,0) + A(:,1) + A(:,3)
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(C.m[i], expected[i]) << "element " << i;
}

TEST(Transform3, RigidCompositionMapsPointsAsExpected) {
  // T·R maps p to R·p + t; R·T maps p to R·(p + t).
  const Transform3 R = Transform3::fromRotation({{0, 0, 1}, kPi / 2});
  const Transform3 T = Transform3::fromTranslation({1, 2, 3});
  const Vector3 p{1, 0, 0};
  const Vector3 a = (T * R).apply(p);
  EXPECT_NEAR(a.x, 1, 1e-15);
  EXPECT_NEAR(a.y, 3, 1e-15);
  EXPECT_NEAR(a.z, 3, 1e-15);
  const Vector3 b = (R * T).apply(p);  // R·(2, 2, 3) = (-2, 2, 3)
  EXPECT_NEAR(b.x, -2, 1e-15);
  EXPECT_NEAR(b.y, 2, 1e-15);
  EXPECT_NEAR(b.z, 3, 1e-15);
  EXPECT_EQ((T * R).m[15], 1.0);
  EXPECT_EQ((T * R).m[3], 0.0);
}

TEST(Transform3, TranslationSitsInColumnFourAndMapsTheOrigin) {
  const Transform3 t = Transform3::fromRotation({{0, 1, 0}, 0.4}) * Transform3::identity();
  Transform3 withT = Transform3::fromTranslation({4, 5, 6}) * t;
  const Vector3 o = withT.apply({0, 0, 0});
  EXPECT_EQ(o.x, 4);
  EXPECT_EQ(o.y, 5);
  EXPECT_EQ(o.z, 6);
  EXPECT_EQ(withT.m[12], 4);
  EXPECT_EQ(withT.m[13], 5);
  EXPECT_EQ(withT.m[14], 6);
}

// A view never releases what it looks at (the sanitizer build reports an invalid free
// otherwise); an owner releases its buffer, keeps its points when resized, and its view sees them.
TEST(Matrix3X, ViewsReleaseNothingOwnersKeepTheirPoints) {
  std::vector<double> hostOwned = {1, 2, 3, 4, 5, 6};
  {
    const Matrix3X view(hostOwned.data(), 2);
    const Matrix3X copy = view;
    EXPECT_EQ(copy.n, 2u);
    EXPECT_EQ(copy.col(1)[2], 6);
  }
  EXPECT_EQ(hostOwned[5], 6);
  { OwnedMatrix3X empty; }
  OwnedMatrix3X owned(4);
  owned.col(3)[2] = 7;
  owned.col(0)[0] = 5;
  EXPECT_EQ(owned.data[11], 7);
  owned.resize(100);
  EXPECT_EQ(owned.n, 100u);
  const Matrix3X& seen = owned;
  EXPECT_EQ(seen.col(0)[0], 5);
  EXPECT_EQ(seen.col(3)[2], 7);
}

TEST(Matrix4X, AssignmentGivesTheTargetItsOwnCopy) {
  Matrix4X a(2), b(5);
  for (int i = 0; i < 8; ++i) a.data[i] = i;
  b = a;
  ASSERT_EQ(b.n, 2u);
  ASSERT_NE(b.data, a.data);
  a.data[3] = 100;
  EXPECT_EQ(b.data[3], 3);
  Matrix4X c(std::move(b));
  EXPECT_EQ(c.data[7], 7);
}

}  // namespace
}  // namespace reg
