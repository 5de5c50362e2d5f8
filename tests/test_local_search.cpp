// The local 6-DOF refinement, driven by small rotation searches written here: a scripted one that
// tries one prepared rotation per call, and a brute-force one over a handful of candidates. Both
// count matches directly, so the qualities they report are reached.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "reg/registration/local_search_6dof.h"
#include "tests/support/capture.h"

#include "tests/support/point_sets.h"

namespace reg::search {
namespace {

using Box = TranslationSearchSpaceRegion3DOF;
using Points = std::vector<Vector3>;

// ---- Helpers ------------------------------------------------------------------------------------

using reg::fixture::Cloud;

Vector3 column(const Matrix3X& M, std::size_t i) {
  return {M.col(i)[0], M.col(i)[1], M.col(i)[2]};
}

// The points of X under T with a point of Y at squared distance strictly below th².
int directCount(const Transform3& T, const Matrix3X& X, const Matrix3X& Y, double th) {
  int c = 0;
  for (std::size_t i = 0; i < X.n; ++i) {
    const Vector3 q = T.apply(column(X, i));
    for (std::size_t j = 0; j < Y.n; ++j) {
      const Vector3 y = column(Y, j);
      const double dx = q.x - y.x, dy = q.y - y.y, dz = q.z - y.z;
      if (dx * dx + dy * dy + dz * dz < th * th) {
        ++c;
        break;
      }
    }
  }
  return c;
}

// What the test rotation searches share: every call is recorded, and each one can be told to fail.
struct RotationCalls {
  std::vector<AxisAngle> script;      // scripted: the rotation tried on call k (identity after)
  std::vector<AxisAngle> candidates;  // brute force: the rotations tried on every call
  std::vector<int> buckets;           // bucket hint of every call
  std::vector<int> lwbnds;            // lower bound of every call
  int throwOnCall = -1;

  void reset() { *this = RotationCalls(); }
};
RotationCalls calls;

// Answers like a rotation search over the rotations `tried`: the best direct count if it beats
// lwbnd, with its rotation; otherwise lwbnd and the identity.
int answer(const std::vector<AxisAngle>& tried, const Matrix3X& X, const Matrix3X& Y, double th,
           int lwbnd, AxisAngle& result) {
  int best = lwbnd;
  result = AxisAngle();
  for (const AxisAngle& r : tried) {
    const int q = directCount(Transform3::fromRotation(r), X, Y, th);
    if (q > best) {
      best = q;
      result = r;
    }
  }
  return best;
}

int record(int gap, int lwbnd, int buckets) {
  const int k = static_cast<int>(calls.buckets.size());
  EXPECT_EQ(gap, 0);
  calls.buckets.push_back(buckets);
  calls.lwbnds.push_back(lwbnd);
  if (k == calls.throwOnCall) throw std::runtime_error("rotation search failed");
  return k;
}

int scriptedRotationSearch(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           int buckets, AxisAngle& result) {
  const std::size_t k = static_cast<std::size_t>(record(gap, lwbnd, buckets));
  std::vector<AxisAngle> tried;
  if (k < calls.script.size()) tried.push_back(calls.script[k]);
  return answer(tried, X, Y, th, lwbnd, result);
}

int bruteForceRotationSearch(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                             int buckets, AxisAngle& result) {
  record(gap, lwbnd, buckets);
  return answer(calls.candidates, X, Y, th, lwbnd, result);
}

struct Refined {
  int q;
  std::string out;
};

Refined refine(const Matrix3X& X, const Matrix3X& Y, double th, int lwbnd, const Box& region,
               RotationSearchFn fn, Transform3& pose) {
  reg::fixture::captureOutput();
  int q = -1;
  try {
    q = local_search_6dof(X, Y, th, lwbnd, region, fn, pose);
  } catch (...) {
    reg::fixture::capturedOutput();
    throw;
  }
  return {q, reg::fixture::capturedOutput()};
}

void expectSameTransform(const Transform3& a, const Transform3& b, const std::string& where) {
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.m[i], b.m[i]) << where << " element " << i;
}

class LocalSearch : public testing::Test {
 protected:
  void SetUp() override { calls.reset(); }
  void TearDown() override { calls.reset(); }
};

// ---- Two accepted cycles ------------------------------------------------------------------------

// Five points that the offset t brings onto the z axis, and four off-axis points that need, after
// t, a quarter turn about z as well. The axis points are fixed by the turn, so once the points sit
// within th of their place the turn matches all nine.
constexpr double kTh = 0.05;
const Vector3 kOffset{0.3, -0.2, 0.25};
const AxisAngle kQuarterTurn{{0, 0, 1}, kPi / 2};

struct TwoStage {
  Points x, y;
  TwoStage() {
    for (double z : {-2.1, -0.9, 0.4, 1.7, 3.3}) {
      x.push_back({-kOffset.x, -kOffset.y, z - kOffset.z});
      y.push_back({0, 0, z});
    }
    for (Vector3 b : {Vector3{1.2, 0.1, 0.3}, Vector3{-0.4, 2.2, -1.3}, Vector3{-1.7, -1.1, 0.8},
                      Vector3{2.1, 1.9, 2.6}}) {
      x.push_back({b.x - kOffset.x, b.y - kOffset.y, b.z - kOffset.z});
      y.push_back({-b.y, b.x, b.z});  // the quarter turn about z
    }
  }
};

TEST_F(LocalSearch, TwoAcceptedCyclesPrintSixLinesAndTheirPoseReachesTheCount) {
  const TwoStage data;
  const Cloud X(data.x), Y(data.y);
  const Box region{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};
  // Call 0 finds nothing better than the identity; the translation step then aligns the axis
  // points (5). Call 1 turns the rest into place (9), which the translation step cannot beat but
  // which still exceeds the best so far. Call 2 has nothing left to gain.
  calls.script = {AxisAngle(), kQuarterTurn};
  Transform3 pose = Transform3::identity();
  ASSERT_EQ(directCount(pose, X.m, Y.m, kTh), 0);

  const Refined run = refine(X.m, Y.m, kTh, 0, region, scriptedRotationSearch, pose);
  EXPECT_EQ(run.q, 9);
  EXPECT_EQ(run.out,
            "local method: current qual = 0\n"
            "local search: 0:  rqual 0  tqual 5\n"
            "local method: current qual = 9\n"
            "local search: 1:  rqual 9  tqual 9\n"
            "local method: current qual = 9\n"
            "2:  Final qual = 9\n");
  EXPECT_EQ(directCount(pose, X.m, Y.m, kTh), 9);
  // Each rotation search is asked to beat the best count so far.
  EXPECT_EQ(calls.lwbnds, (std::vector<int>{0, 5, 9}));
  // The pose is the quarter turn after a translation within th of the planted offset.
  const Vector3 t = pose.apply({0, 0, 0});
  const Vector3 expected = Transform3::fromRotation(kQuarterTurn).apply(kOffset);
  EXPECT_NEAR(t.x, expected.x, kTh);
  EXPECT_NEAR(t.y, expected.y, kTh);
  EXPECT_NEAR(t.z, expected.z, kTh);
}

TEST_F(LocalSearch, AFailureInsideLeavesThePoseUnchanged) {
  const TwoStage data;
  const Cloud X(data.x), Y(data.y);
  const Box region{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};
  Transform3 start = Transform3::fromTranslation({0.01, 0.02, 0.03});
  // Failing on the first call, after one accepted cycle, and after two.
  for (int failing : {0, 1, 2}) {
    calls.reset();
    calls.script = {AxisAngle(), kQuarterTurn};
    calls.throwOnCall = failing;
    Transform3 pose = start;
    EXPECT_THROW(refine(X.m, Y.m, kTh, 0, region, scriptedRotationSearch, pose), std::runtime_error)
        << "failing call " << failing;
    expectSameTransform(pose, start, "failing call " + std::to_string(failing));
  }
}

// ---- No improvement -----------------------------------------------------------------------------

TEST_F(LocalSearch, NoImprovementPrintsTwoLinesAndKeepsThePose) {
  const TwoStage data;
  const Cloud X(data.x), Y(data.y);
  // The planted pose as a rotation after a translation.
  const Transform3 planted =
      Transform3::fromRotation(kQuarterTurn) * Transform3::fromTranslation(kOffset);
  ASSERT_EQ(directCount(planted, X.m, Y.m, kTh), 9);
  struct Case {
    const char* name;
    Transform3 pose;
    int lwbnd;
    Box region;
    const char* out;
  };
  const Box half{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}}, small{{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}};
  const Transform3 away = Transform3::fromTranslation({40, 0, 0});
  const Case cases[] = {
      {"already optimal", planted, 9, half, "local method: current qual = 9\n0:  Final qual = 9\n"},
      {"nothing within reach", away, 0, small,
       "local method: current qual = 0\n0:  Final qual = 0\n"},
      // The caller's count may exceed what any cycle finds: it is returned as it is.
      {"lwbnd above every cycle", away, 3, small,
       "local method: current qual = 3\n0:  Final qual = 3\n"},
  };
  for (const Case& c : cases) {
    calls.reset();
    calls.candidates = {AxisAngle(), kQuarterTurn, {{1, 0, 0}, 0.3}};
    Transform3 pose = c.pose;
    const Refined run = refine(X.m, Y.m, kTh, c.lwbnd, c.region, bruteForceRotationSearch, pose);
    EXPECT_EQ(run.q, c.lwbnd) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    expectSameTransform(pose, c.pose, c.name);
  }
}

// ---- The returned pose reproduces the returned count --------------------------------------------

TEST_F(LocalSearch, ThePoseReturnedReachesTheCountReturned) {
  struct Case {
    const char* name;
    unsigned seed;
    double th;
    double startError;  // distance of the starting translation from the planted one
  };
  const Case cases[] = {
      {"near the planted pose", 1, 0.05, 0.03},
      {"a box away", 2, 0.05, 0.2},
      {"far off", 3, 0.08, 0.6},
      {"wide threshold", 4, 0.3, 0.4},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Y: 24 of the 30 points under the planted transform (a rotation after the offset s), plus
    // clutter.
    const AxisAngle Rt{{0.48, 0.6, 0.64}, 0.4};
    const Vector3 s{0.2, -0.1, 0.15};
    const Transform3 planted = Transform3::fromRotation(Rt) * Transform3::fromTranslation(s);
    Points x, y;
    for (int i = 0; i < 30; ++i) x.push_back({u(rng), u(rng), u(rng)});
    for (int i = 0; i < 24; ++i) y.push_back(planted.apply(x[static_cast<std::size_t>(i)]));
    for (int i = 0; i < 10; ++i) y.push_back({u(rng), u(rng), u(rng)});
    const Cloud X(x), Y(y);

    const double e = c.startError / std::sqrt(3.0);
    Transform3 pose = Transform3::fromTranslation({s.x + e, s.y - e, s.z + e});
    const int lwbnd = directCount(pose, X.m, Y.m, c.th);
    calls.reset();
    calls.candidates = {AxisAngle(), Rt, {{0, 0, 1}, 0.2}, {{1, 0, 0}, -0.3}, {{0.6, 0.8, 0}, 1.0}};
    const Box region{{-0.3, -0.3, -0.3}, {0.3, 0.3, 0.3}};
    const Refined run = refine(X.m, Y.m, c.th, lwbnd, region, bruteForceRotationSearch, pose);

    EXPECT_GE(run.q, lwbnd) << c.name;
    EXPECT_EQ(directCount(pose, X.m, Y.m, c.th), run.q) << c.name;
    if (c.startError < c.th) {
      EXPECT_GE(run.q, 24) << c.name;
    }
  }
}

TEST_F(LocalSearch, ATranslationStepThatFindsNothingNewLeavesThePointsWhereTheyAre) {
  // The box of offsets does not contain the origin, and no offset in it matches anything. The
  // rotation step alone reaches every point; that count must come with the pose that reached it,
  // not with the centre of a box that was never evaluated.
  const Points pts{{0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  const Cloud X(pts), Y(pts);
  const Box region{{10, 10, 10}, {11, 11, 11}};
  calls.script = {AxisAngle()};
  Transform3 pose = Transform3::identity();
  const Refined run = refine(X.m, Y.m, 0.1, 0, region, scriptedRotationSearch, pose);
  EXPECT_EQ(run.q, 4);
  EXPECT_EQ(run.out,
            "local method: current qual = 4\n"
            "local search: 0:  rqual 4  tqual 4\n"
            "local method: current qual = 4\n"
            "1:  Final qual = 4\n");
  EXPECT_EQ(directCount(pose, X.m, Y.m, 0.1), 4);
  expectSameTransform(pose, Transform3::identity(), "pose");
}

// ---- Bucket hint --------------------------------------------------------------------------------

TEST_F(LocalSearch, BucketHintGrowsWithThePointCount) {
  struct Case {
    int n, buckets;
  };
  const Case cases[] = {{0, 10}, {109, 10}, {110, 11}, {1000, 100}};
  for (const Case& c : cases) {
    calls.reset();
    const Points pts(static_cast<std::size_t>(c.n), Vector3{0, 0, 0});
    const Cloud X(pts), Y(Points{});
    Transform3 pose = Transform3::identity();
    const Refined run =
        refine(X.m, Y.m, 0.1, 0, Box{{-1, -1, -1}, {1, 1, 1}}, scriptedRotationSearch, pose);
    EXPECT_EQ(run.q, 0) << c.n;
    ASSERT_EQ(calls.buckets.size(), 1u) << c.n;
    EXPECT_EQ(calls.buckets[0], c.buckets) << c.n;
  }
}

}  // namespace
}  // namespace reg::search
