// The front door for Eigen types: the same answers as the plain calls for every layout a caller
// may hold its points in, searched in place where the layout is the library's own, and the
// transforms converted both ways without loss.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstring>
#include <random>
#include <string>

#include "reg/core/output.h"
#include "reg/registration/eigen.h"
#include "reg/registration/registration.h"
#include "reg/registration/workflow.h"

namespace reg {
namespace {

using RowsN3 = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// A planted motion: Y = R·(X + c), its first two points replaced by others.
struct Planted {
  Eigen::Matrix3Xd X, Y;
  // The fixed seed gives the same points in every test, so results from separate Planted objects
  // can be compared.
  Planted() : X(3, 20), Y(3, 20) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (Eigen::Index i = 0; i < X.cols(); ++i) X.col(i) = Eigen::Vector3d(u(rng), u(rng), u(rng));
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.9, Eigen::Vector3d(0.0, 0.6, 0.8)).matrix();
    // The shift c is added before the rotation. Its length is about 0.137, so both c and R·c lie
    // inside the ±0.2 box searched below.
    Y = R * (X.colwise() + Eigen::Vector3d(0.1, -0.05, 0.08));
    // Mirroring two points through the origin spoils their matches and leaves 18 of the 20 pairs
    // exact, hence the bound of 18 on the pose quality below.
    Y.leftCols(2) = -Y.leftCols(2);
  }
  // The view borrows the storage of X, so it must not outlive this object.
  Matrix3X x() const { return {X.data(), static_cast<std::size_t>(X.cols())}; }
  Matrix3X y() const { return {Y.data(), static_cast<std::size_t>(Y.cols())}; }
};

// How a caller may hold its points; `inPlace` when the door needs no copy of them.
enum class Layout { Packed, ColumnRun, RowMajorTransposed, TallBlock, RowMajor3xN };
struct LayoutCase {
  // Also becomes the suffix of the test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Layout layout;
  bool inPlace;
};

// Calls f(x, y) with P.X and P.Y held as `c` says, after checking where the door reads them from.
template <class F>
void withLayout(const LayoutCase& c, const Planted& P, F f) {
  const Eigen::Index n = P.X.cols();
  // Generic parameters keep the Eigen expression type, and with it the strides. Plain Matrix3Xd
  // parameters would pack each argument first and hide the layout under test.
  auto call = [&](const auto& xs, const auto& ys) {
    const EigenPoints x(xs), y(ys);
    EXPECT_EQ(x.data() == xs.data(), c.inPlace) << c.name;
    // A failed ASSERT leaves only this lambda, so f is skipped.
    ASSERT_EQ(x.cols(), n);
    ASSERT_EQ(std::memcmp(x.data(), P.X.data(), sizeof(double) * 3 * n), 0) << c.name;
    f(x, y);
  };
  switch (c.layout) {
    case Layout::Packed:
      call(P.X, P.Y);
      break;
    case Layout::ColumnRun: {
      // One zero column on each side: the run starts 3 doubles into the buffer, so reading from
      // the buffer's start would yield zeros.
      Eigen::Matrix3Xd x = Eigen::Matrix3Xd::Zero(3, n + 2), y = Eigen::Matrix3Xd::Zero(3, n + 2);
      x.middleCols(1, n) = P.X;
      y.middleCols(1, n) = P.Y;
      call(x.middleCols(1, n), y.middleCols(1, n));
      break;
    }
    case Layout::RowMajorTransposed: {
      // Row-major Nx3 storage keeps x, y, z of a point adjacent, so its transpose is a packed
      // column-major 3xN over the same memory.
      const RowsN3 x = P.X.transpose(), y = P.Y.transpose();
      call(x.transpose(), y.transpose());
      break;
    }
    case Layout::TallBlock: {
      // Points start 4 doubles apart, with a 1 after each z. Read as packed, the second point
      // would begin with that 1, so a copy is needed.
      Eigen::Matrix4Xd x = Eigen::Matrix4Xd::Ones(4, n), y = Eigen::Matrix4Xd::Ones(4, n);
      x.topRows<3>() = P.X;
      y.topRows<3>() = P.Y;
      call(x.topRows<3>(), y.topRows<3>());
      break;
    }
    case Layout::RowMajor3xN: {
      // All x come first, then all y, then all z, so a point's coordinates lie n doubles apart and
      // must be gathered into a copy.
      const Eigen::Matrix<double, 3, Eigen::Dynamic, Eigen::RowMajor> x = P.X, y = P.Y;
      call(x, y);
      break;
    }
  }
}

class EigenDoor : public testing::TestWithParam<LayoutCase> {};

TEST_P(EigenDoor, SameAnswersAsThePlainCalls) {
  const Planted P;
  Options o;
  o.th = 0.03;
  o.output = &quietOutput();
  const Eigen::AlignedBox3d box(Eigen::Vector3d::Constant(-0.2), Eigen::Vector3d::Constant(0.2));
  // Reference answers from the plain views. Each layout presents the same doubles in the same
  // order, so the comparisons below are exact, with no tolerance.
  const RotationResult rotation = fitRotation(P.x(), P.y(), o);
  const PoseResult pose = fitPose(P.x(), P.y(), toTranslationBox(box), o);
  ASSERT_GE(pose.quality, 18);  // the planted motion is there to be found
  RegistrationOptions ro;
  ro.search = o;
  ro.voxel = -1.0;
  const RegistrationResult workflow = registerClouds(P.x(), P.y(), ro);

  withLayout(GetParam(), P, [&](const EigenPoints& x, const EigenPoints& y) {
    const RotationResult r = fitRotation(x, y, o);
    EXPECT_EQ(r.quality, rotation.quality);
    EXPECT_EQ(r.upperBound, rotation.upperBound);
    EXPECT_EQ(std::memcmp(r.rotation, rotation.rotation, sizeof r.rotation), 0);
    // Takes the Eigen box directly, while the reference went through toTranslationBox, so the two
    // ways of passing the box are compared too.
    const PoseResult p = fitPose(x, y, box, o);
    EXPECT_EQ(p.quality, pose.quality);
    EXPECT_EQ(p.upperBound, pose.upperBound);
    EXPECT_EQ(std::memcmp(p.transform.m, pose.transform.m, sizeof p.transform.m), 0);
    const RegistrationResult w = registerClouds(x, y, ro);
    EXPECT_EQ(w.quality, workflow.quality);
    EXPECT_EQ(std::memcmp(w.transform.m, workflow.transform.m, sizeof w.transform.m), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EigenDoor,
    testing::Values(LayoutCase{"Packed", Layout::Packed, true},
                    LayoutCase{"ColumnRun", Layout::ColumnRun, true},
                    LayoutCase{"RowMajorTransposed", Layout::RowMajorTransposed, true},
                    LayoutCase{"TallBlock", Layout::TallBlock, false},
                    LayoutCase{"RowMajor3xN", Layout::RowMajor3xN, false}),
    [](const testing::TestParamInfo<LayoutCase>& c) { return std::string(c.param.name); });

// A plain TEST, so it runs once and not per layout.
TEST(EigenDoor, TransformsConvertBothWaysWithoutLoss) {
  const Planted P;
  Options o;
  o.th = 0.03;
  o.output = &quietOutput();
  const PoseResult pose = fitPose(P.x(), P.y(), {{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}}, o);
  const Eigen::Isometry3d T = toIsometry3d(pose.transform);
  for (Eigen::Index i = 0; i < P.X.cols(); ++i) {
    const Vector3 q = pose.transform.apply({P.X(0, i), P.X(1, i), P.X(2, i)});
    // The two products may round differently, so this allows a tiny difference where the round
    // trips below allow none.
    EXPECT_LT((T * P.X.col(i) - Eigen::Vector3d(q.x, q.y, q.z)).norm(), 1e-15) << "point " << i;
  }
  const Transform3 back = toTransform3(T),
                   backFromMatrix = toTransform3(toMatrix4d(pose.transform));
  // Compares all 16 doubles bit for bit: the conversions may rearrange entries but not recompute
  // them.
  EXPECT_EQ(std::memcmp(back.m, pose.transform.m, sizeof back.m), 0);
  EXPECT_EQ(std::memcmp(backFromMatrix.m, pose.transform.m, sizeof back.m), 0);

  const RotationResult r = fitRotation(P.x(), P.y(), o);
  // Rebuilding the matrix from axis and angle goes through sine and cosine, so the match is only
  // up to rounding.
  EXPECT_LT((toMatrix3d(r) - toAngleAxisd(r.axisAngle).toRotationMatrix()).norm(), 1e-12);
}

}  // namespace
}  // namespace reg
