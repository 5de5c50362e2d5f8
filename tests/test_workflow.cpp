// The registration workflow: voxel reduction against a brute-force grouping, the measures against
// a linear scan, the whole call on a planted motion (both refinements), its guards, and answers
// that do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "reg/core/output.h"
#include "reg/registration/workflow.h"
#include "tests/support/point_sets.h"

namespace reg {
namespace {

using fixture::Points;

Points moved(const Points& X, const Transform3& T) {
  Points out;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const Vector3 p = T.apply(X.at(i));
    out.push(p.x, p.y, p.z);
  }
  return out;
}

Transform3 motion(const AxisAngle& rotation, const Vector3& t) {
  Transform3 T = Transform3::fromRotation(rotation);
  T.m[12] = t.x;
  T.m[13] = t.y;
  T.m[14] = t.z;
  return T;
}

// The angle between the rotations of two transforms and the distance between their translations.
std::pair<double, double> errorOf(const Transform3& a, const Transform3& b) {
  double trace = 0.0;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) trace += a.m[4 * c + r] * b.m[4 * c + r];
  }
  const double angle = std::acos(std::max(-1.0, std::min(1.0, 0.5 * (trace - 1.0))));
  const double dx = a.m[12] - b.m[12], dy = a.m[13] - b.m[13], dz = a.m[14] - b.m[14];
  return {angle, std::sqrt(dx * dx + dy * dy + dz * dz)};
}

TEST(VoxelDownsample, MeansOfTheOccupiedVoxelsWhateverTheInputOrder) {
  std::mt19937 rng(3);
  Points P = fixture::randomCloud(rng, 500, 2.0);
  P.push(-3.0, -3.0, -3.0);  // the lowest corner anchors the grid
  const double voxel = 0.7;
  // Brute force: group by voxel coordinates, average each group.
  std::map<std::tuple<long, long, long>, std::vector<Vector3>> groups;
  for (std::size_t i = 0; i < P.size(); ++i) {
    const Vector3 p = P.at(i);
    groups[{std::lround(std::floor((p.z + 3.0) / voxel)),
            std::lround(std::floor((p.y + 3.0) / voxel)),
            std::lround(std::floor((p.x + 3.0) / voxel))}]
        .push_back(p);
  }
  const std::vector<double> got = voxelDownsample(P.matrix(), voxel);
  ASSERT_EQ(got.size(), 3 * groups.size());
  std::size_t k = 0;
  for (const auto& [key, members] : groups) {
    Vector3 m{0, 0, 0};
    for (const Vector3& p : members) m = {m.x + p.x, m.y + p.y, m.z + p.z};
    const double n = static_cast<double>(members.size());
    EXPECT_NEAR(got[3 * k], m.x / n, 1e-12);
    EXPECT_NEAR(got[3 * k + 1], m.y / n, 1e-12);
    EXPECT_NEAR(got[3 * k + 2], m.z / n, 1e-12);
    ++k;
  }
  // The same points in reverse order reduce to the same voxels in the same order.
  Points reversed;
  for (std::size_t i = P.size(); i-- > 0;) reversed.push(P.at(i).x, P.at(i).y, P.at(i).z);
  const std::vector<double> again = voxelDownsample(reversed.matrix(), voxel);
  ASSERT_EQ(again.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(again[i], got[i], 1e-12);
  EXPECT_THROW(voxelDownsample(P.matrix(), 1e-9), InvalidArgument);
}

TEST(MeasureFit, CountsAndRmseAgreeWithALinearScan) {
  std::mt19937 rng(5);
  const Points X = fixture::randomCloud(rng, 300, 1.0), Y = fixture::randomCloud(rng, 200, 1.0);
  const Transform3 T = motion({{0.0, 0.6, 0.8}, 0.4}, {0.1, -0.2, 0.05});
  const double th = 0.12;
  std::size_t count = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < X.size(); ++i) {
    const Vector3 p = T.apply(X.at(i));
    double best = 1e300;
    for (std::size_t j = 0; j < Y.size(); ++j) best = std::min(best, fixture::dist2(p, Y.col(j)));
    if (best <= th * th) {
      ++count;
      sum += best;
    }
  }
  const FitMeasures f = measureFit(X.matrix(), Y.matrix(), T, th, 3);
  EXPECT_EQ(f.correspondences, count);
  EXPECT_DOUBLE_EQ(f.fitness, static_cast<double>(count) / 300.0);
  EXPECT_NEAR(f.inlierRmse, std::sqrt(sum / static_cast<double>(count)), 1e-12);
}

// The bunny moved by a rigid motion far from the origin, with noise on every point and a fifth of
// the target replaced by outliers in a ball of twice its size: the search on a few dozen voxel
// means, then the refinement on the full clouds.
struct PlantedPair {
  Points X, Y;
  Transform3 truth;
  double th;
  std::size_t inliers;
};

PlantedPair plantedPair() {
  PlantedPair p;
  p.X = fixture::loadBunny();
  p.truth = motion(fixture::axisAngleOf({0.5, -0.9, 0.3}), {4.0, -2.5, 7.0});
  p.Y = moved(p.X, p.truth);
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.01);
  Points Y;
  for (std::size_t i = 0; i < p.Y.size(); ++i) {
    Vector3 q = p.Y.at(i);
    if (i % 5 == 0) {
      // Sparse enough that no transform matches most voxel means by the outliers alone.
      const Vector3 o = fixture::randomInBall(rng, 12.0);
      q = {o.x + 4.0, o.y - 2.5, o.z + 7.0};
    } else {
      q = {q.x + noise(rng), q.y + noise(rng), q.z + noise(rng)};
    }
    Y.push(q.x, q.y, q.z);
  }
  p.Y = Y;
  p.th = 0.25;
  p.inliers = p.X.size() - (p.X.size() + 4) / 5;
  return p;
}

RegistrationOptions smallSearch(const PlantedPair& p) {
  RegistrationOptions o;
  o.search.th = 1.2;  // the search's own tolerance for voxel means of a sparse grid
  o.search.output = &quietOutput();
  o.voxel = 2.0;
  o.maxSourcePoints = 40;
  // Searched until proven: what the tests compare must not depend on the clock (the sanitizer
  // builds run a search far slower than the workflow's default limit allows for).
  o.search.timeLimit = 0.0;
  (void)p;
  return o;
}

class Refinements : public ::testing::TestWithParam<Refinement> {};

TEST_P(Refinements, PlantedMotionIsFoundAndRefinedOnTheFullClouds) {
  const PlantedPair p = plantedPair();
  RegistrationOptions o = smallSearch(p);
  o.refinement = GetParam();
  // Search coarse, refine fine: a second call refines from the first one's answer at th.
  const RegistrationResult coarse = registerClouds(p.X.matrix(), p.Y.matrix(), o);
  ASSERT_TRUE(coarse.searched);
  EXPECT_EQ(coarse.status, Status::Optimal);
  EXPECT_LE(coarse.searchedSourcePoints, 40u);
  EXPECT_LT(coarse.searchedTargetPoints, p.Y.size() / 4);  // each outlier keeps a voxel
  RegistrationOptions fine = o;
  fine.skipSearch = true;
  fine.initial = coarse.transform;
  fine.search.th = p.th;
  const RegistrationResult r = registerClouds(p.X.matrix(), p.Y.matrix(), fine);
  const auto [angle, shift] = errorOf(r.transform, p.truth);
  EXPECT_LT(angle, 0.2 * kPi / 180.0);
  EXPECT_LT(shift, 0.01);
  EXPECT_TRUE(r.refined);
  EXPECT_GE(r.fit.correspondences, p.inliers * 99 / 100);
  // Some outliers fall within th of the surface too.
  EXPECT_LE(r.fit.correspondences, p.inliers + p.X.size() / 20);
  EXPECT_LT(r.fit.inlierRmse, 0.3 * p.th);
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front().message;
  // The measures are those of the transform returned.
  const FitMeasures check = measureFit(p.X.matrix(), p.Y.matrix(), r.transform, p.th);
  EXPECT_EQ(check.correspondences, r.fit.correspondences);
  EXPECT_NEAR(check.inlierRmse, r.fit.inlierRmse, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Workflow, Refinements,
                         ::testing::Values(Refinement::PointToPoint, Refinement::PointToPlane),
                         [](const ::testing::TestParamInfo<Refinement>& param) {
                           return param.param == Refinement::PointToPoint ? "PointToPoint"
                                                                          : "PointToPlane";
                         });

TEST(Workflow, RotationOnlyAnswersStayRotationsThroughTheRefinement) {
  const Points X = fixture::loadBunny();
  const AxisAngle truth = fixture::axisAngleOf({-0.4, 0.2, 1.1});
  std::mt19937 rng(2);
  const Points Y = fixture::rotatedCopy(rng, X, truth, 0.01, 300, 5.0);
  for (const bool centre : {false, true}) {
    RegistrationOptions o;
    o.search.th = 0.6;
    o.search.output = &quietOutput();
    o.voxel = 1.5;
    o.rotationOnly = true;
    o.centre = centre;
    const RegistrationResult coarse = registerClouds(X.matrix(), Y.matrix(), o);
    o.skipSearch = true;
    o.initial = coarse.transform;
    o.search.th = 0.1;
    const RegistrationResult r = registerClouds(X.matrix(), Y.matrix(), o);
    EXPECT_LT(errorOf(r.transform, Transform3::fromRotation(truth)).first, 0.2 * kPi / 180.0)
        << "centre " << centre;
    if (!centre) {
      // About the origin: no translation at all.
      EXPECT_EQ(r.transform.m[12], 0.0);
      EXPECT_EQ(r.transform.m[13], 0.0);
      EXPECT_EQ(r.transform.m[14], 0.0);
    }
    EXPECT_GE(r.fit.correspondences, X.size() - 300);
  }
}

TEST(Workflow, AnswerDoesNotDependOnTheThreadCount) {
  const PlantedPair p = plantedPair();
  RegistrationOptions o = smallSearch(p);
  o.refinement = Refinement::PointToPlane;
  o.search.threads = 1;
  const RegistrationResult one = registerClouds(p.X.matrix(), p.Y.matrix(), o);
  o.search.threads = 4;
  const RegistrationResult four = registerClouds(p.X.matrix(), p.Y.matrix(), o);
  EXPECT_EQ(one.status, Status::Optimal);
  EXPECT_EQ(one.quality, four.quality);
  EXPECT_EQ(one.iterations, four.iterations);
  EXPECT_EQ(one.fit.correspondences, four.fit.correspondences);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(one.transform.m[i], four.transform.m[i]);
    EXPECT_EQ(one.searchTransform.m[i], four.searchTransform.m[i]);
  }
}

// Each setup that makes "optimal" meaningless gives its warning, in the result and as a line;
// a sound setup gives none.
struct GuardCase {
  const char* name;
  void (*setup)(RegistrationOptions&);
  std::vector<WarningKind> expected;
};

void soundSetup(RegistrationOptions&) {}
void thresholdAsPercent(RegistrationOptions& o) {
  o.search.th = 20.0;  // meant as 2%?
  o.voxel = 4.0;
  o.maxSourcePoints = 12;
  o.maxTargetPoints = 30;
}
void boxTooSmall(RegistrationOptions& o) {
  o.autoBox = false;
  o.box = {{-1.5, -1.5, -1.5}, {1.5, 1.5, 1.5}};  // the motion's offset is 8.4 from the origin
  o.maxSourcePoints = 10;
  o.maxTargetPoints = 80;
}
void rotationOnlyOnShiftedClouds(RegistrationOptions& o) {
  o.rotationOnly = true;
  o.search.th = 0.4;  // the shift of the motion is 21 th
}
void rotationOnlyCentred(RegistrationOptions& o) {
  o.rotationOnly = true;
  o.centre = true;
}

class Guards : public ::testing::TestWithParam<GuardCase> {};

TEST_P(Guards, SilentlyWrongSetupsWarn) {
  const PlantedPair p = plantedPair();
  RegistrationOptions o = smallSearch(p);
  o.refinement = Refinement::None;
  RecordingSink lines;
  o.search.output = &lines;
  GetParam().setup(o);
  const RegistrationResult r = registerClouds(p.X.matrix(), p.Y.matrix(), o);
  std::vector<WarningKind> kinds;
  for (const RegistrationWarning& w : r.warnings) kinds.push_back(w.kind);
  EXPECT_EQ(kinds, GetParam().expected);
  int warningLines = 0;
  for (const std::string& line : lines.lines()) warningLines += line.rfind("warning: ", 0) == 0;
  EXPECT_EQ(warningLines, static_cast<int>(kinds.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Workflow, Guards,
    ::testing::Values(
        GuardCase{"sound", &soundSetup, {}},
        GuardCase{"thresholdAsPercent", &thresholdAsPercent, {WarningKind::ThresholdTooLarge}},
        GuardCase{"boxTooSmall", &boxTooSmall, {WarningKind::BoxBoundary}},
        GuardCase{"rotationOnlyOnShiftedClouds",
                  &rotationOnlyOnShiftedClouds,
                  {WarningKind::RotationOnlyShift}},
        GuardCase{"rotationOnlyCentred", &rotationOnlyCentred, {}}),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace reg
