// The rotation evaluator and the rotation searches, against brute-force counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "reg/geometry/geometry.h"
#include "reg/registration/bounded_rsearch.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/registration.h"
#include "reg/rotation/mcirc_indexation.h"
#include "reg/rotation/rotation_region.h"
#include "tests/support/point_sets.h"

namespace reg::search {
namespace {

using reg::fixture::axisAngleOf;
using reg::fixture::Points;
using reg::fixture::randomCloud;
using reg::fixture::randomInBall;
using reg::fixture::rotatedCopy;
using reg::fixture::rotationDistance;
using reg::fixture::rotationQuality;
using Cube = RotationSearchSpaceRegion3DOFS8;

// fitRotation with the given parameters; the rotation found goes to aa.
int fit(const Points& X, const Points& Y, double th, int lwbnd, AxisAngle& aa, int gap,
        bool matchLists) {
  Options o;
  o.th = th;
  o.lwbnd = lwbnd;
  o.gap = gap;
  o.matchLists = matchLists;
  const RotationResult r = fitRotation(X.matrix(), Y.matrix(), o);
  aa = r.axisAngle;
  return r.quality;
}

// The same checks for every search variant the options select (the parameter is matchLists).
class RotationSearch : public testing::TestWithParam<bool> {
 protected:
  static int run(const Points& X, const Points& Y, double th, int lwbnd, AxisAngle& aa,
                 int gap = 0) {
    return fit(X, Y, th, lwbnd, aa, gap, GetParam());
  }
};

// A cube of side `side` around the rotation vector r, inside the start cube's grid or not.
Cube cubeAround(const Vector3& r, double side) {
  return {{r.x - side / 2, r.y - side / 2, r.z - side / 2},
          {r.x + side / 2, r.y + side / 2, r.z + side / 2}};
}

// ---- The evaluator's bounds -------------------------------------------------------------------

// On random data with outliers: the lower bound of a cube is the direct count of its centre
// rotation, and its upper bound is at least the best count of many rotations sampled inside it.
TEST(MCircIndexation, BoundsAgainstSampledRotations) {
  std::mt19937 rng(7);
  const Points X = randomCloud(rng, 40, 1.0);
  const Points Y = rotatedCopy(rng, X, axisAngleOf({0.4, -1.1, 0.7}), 0.0, 12, 1.0);
  const double th = 0.08;
  MCircIndexation<Cube> eval(X.matrix(), Y.matrix(), th);
  eval.sweep();
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double side : {2.0, 0.5, 0.1, 0.02}) {
    for (int trial = 0; trial < 40; ++trial) {
      const Vector3 c = randomInBall(rng, kPi);
      const Cube cube = cubeAround(c, side);
      EXPECT_EQ(eval.evalLowerBound(cube), rotationQuality(X, Y, th, cube.centreRotation()));
      int best = 0;
      for (int s = 0; s < 60; ++s) {
        const Vector3 r{cube.lo.x + side * u(rng), cube.lo.y + side * u(rng),
                        cube.lo.z + side * u(rng)};
        best = std::max(best, rotationQuality(X, Y, th, axisAngleOf(r)));
      }
      const int ub = eval.evalUpperBound(cube, -1);
      EXPECT_GE(ub, best) << "cube of side " << side << " at " << c;
      // The list forms agree with the plain ones on the full list.
      std::vector<int> all(eval.size());
      for (int k = 0; k < eval.size(); ++k) all[k] = k;
      std::vector<bool> mask(all.size(), false);
      EXPECT_EQ(eval.evalUpperBound(cube, -1, all.data(), eval.size(), mask), ub);
      EXPECT_EQ(eval.evalLowerBound(cube, all.data(), eval.size()), eval.evalLowerBound(cube));
    }
  }
}

// The upper bound counts the points whose query cap C(R·x/|x|, δ) meets one of their caps
// C(y/|y|, α): against that predicate evaluated directly on the sphere, the bound is never below
// the count at δ and never above the count at a slightly larger δ, for cube sizes from the whole
// space down to the search's smallest, on random sets and on sets with points near the pole N and
// on the z-axis (where the projection the trees use degenerates).
TEST(MCircIndexation, UpperBoundIsTheCapPredicate) {
  const auto count = [](const Points& X, const Points& Y, double th, const Cube& cube,
                        double delta) {
    double R[9];
    rotationMatrix(cube.centreRotation(), R);
    int c = 0;
    for (std::size_t i = 0; i < X.size(); ++i) {
      const Vector3 x = X.at(i);
      const double nx = std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z);
      const Vector3 v = reg::fixture::rotate(R, x);
      for (std::size_t j = 0; j < Y.size(); ++j) {
        const Vector3 y = Y.at(j);
        const double ny = std::sqrt(y.x * y.x + y.y * y.y + y.z * y.z);
        if (std::fabs(nx - ny) > th) continue;
        const double alpha = geometry::circleIntersectionAngle(nx, ny, th);
        const double cosAngle = (v.x * y.x + v.y * y.y + v.z * y.z) / (nx * ny);
        if (alpha < 0 || std::acos(std::max(-1.0, std::min(1.0, cosAngle))) <= alpha + delta) {
          ++c;
          break;
        }
      }
    }
    return c;
  };
  std::mt19937 rng(11);
  Points X = randomCloud(rng, 60, 1.0);
  X.push(0.0, 0.0, 0.7);  // on the z-axis
  X.push(1e-7, 0.0, -0.6);
  Points Y = rotatedCopy(rng, X, axisAngleOf({0.2, 0.9, -0.4}), 0.01, 20, 1.0);
  Y.push(0.0, 0.0, 0.7);
  Y.push(0.0, 0.0, -0.6);
  // Points near the origin, with caps of radius 2.97 and 3.08: α + δ reaches π for the larger
  // cubes and stays just below it for the small ones.
  X.push(0.0, 0.025, 0.017);
  Y.push(0.01, -0.02, 0.02);
  X.push(-0.018, 0.0, 0.024);
  Y.push(0.0, 0.03003, 0.0);
  const double th = 0.06;
  MCircIndexation<Cube> eval(X.matrix(), Y.matrix(), th);
  eval.sweep();
  for (double side : {6.0, 2.0, 0.3, 0.01, 1e-4}) {
    for (int trial = 0; trial < 60; ++trial) {
      const Cube cube = cubeAround(randomInBall(rng, kPi), side);
      const double delta = cube.uncertaintyAngle();
      const int ub = eval.evalUpperBound(cube, -1);
      EXPECT_GE(ub, count(X, Y, th, cube, delta)) << "side " << side;
      EXPECT_LE(ub, count(X, Y, th, cube, delta + 1e-6)) << "side " << side;
    }
  }
}

// A cap the query cap reaches by a hair counts and one it misses by a hair does not, whichever
// cap of the point the scan tries first (decoys on the far side of the sphere): the scan screens
// the caps in single precision and must not drop one the exact test passes.
TEST(MCircIndexation, CapsAHairInsideOrOutsideTheQuery) {
  std::mt19937 rng(5);
  const double th = 0.05;
  const double alpha = geometry::circleIntersectionAngle(1.0, 1.0, th);
  const auto unit = [](const Vector3& p) {
    const double n = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    return Vector3{p.x / n, p.y / n, p.z / n};
  };
  for (double side : {2.0, 0.3, 0.01, 1e-4}) {
    for (int trial = 0; trial < 20; ++trial) {
      const Cube cube = cubeAround(randomInBall(rng, kPi), side);
      double R[9];
      rotationMatrix(cube.centreRotation(), R);
      const Vector3 x = unit(randomInBall(rng, 1.0));
      const Vector3 v = reg::fixture::rotate(R, x);
      // w: a unit vector orthogonal to v.
      const Vector3 a = randomInBall(rng, 1.0);
      const double av = a.x * v.x + a.y * v.y + a.z * v.z;
      const Vector3 w = unit({a.x - av * v.x, a.y - av * v.y, a.z - av * v.z});
      const auto at = [&](double theta) {
        return Vector3{std::cos(theta) * v.x + std::sin(theta) * w.x,
                       std::cos(theta) * v.y + std::sin(theta) * w.y,
                       std::cos(theta) * v.z + std::sin(theta) * w.z};
      };
      for (double margin : {1e-9, -1e-9}) {
        Points X, Y;
        X.push(x.x, x.y, x.z);
        for (double theta : {kPi, kPi - 0.2, kPi - 0.3}) {
          const Vector3 d = at(theta);
          Y.push(d.x, d.y, d.z);
        }
        const Vector3 edge = at(alpha + cube.uncertaintyAngle() - margin);
        Y.push(edge.x, edge.y, edge.z);
        MCircIndexation<Cube> eval(X.matrix(), Y.matrix(), th);
        eval.sweep();
        EXPECT_EQ(eval.evalUpperBound(cube, -1), margin > 0 ? 1 : 0)
            << "side " << side << ", margin " << margin;
      }
    }
  }
}

TEST(MCircIndexation, EarlyStopAndSignedLwbnd) {
  std::mt19937 rng(3);
  const Points X = randomCloud(rng, 20, 1.0);
  const Points Y = rotatedCopy(rng, X, axisAngleOf({1, 0, 0}), 0.0, 0, 1.0);
  MCircIndexation<Cube> eval(X.matrix(), Y.matrix(), 0.05);
  eval.sweep();
  const int n = eval.size();
  ASSERT_GT(n, 0);
  const Cube whole = Cube::whole();  // uncertainty π: every indexed point passes
  EXPECT_EQ(eval.evalUpperBound(whole, n - 1), n);
  EXPECT_EQ(eval.evalUpperBound(whole, n), 0);
  // A negative lwbnd prunes nothing: the bound is the full count, not 0.
  EXPECT_EQ(eval.evalUpperBound(whole, -1), n);
  EXPECT_EQ(eval.evalUpperBound(whole, -1000000), n);
  std::vector<int> list = {0, 1, 2};
  std::vector<bool> mask(5, false);
  mask[3] = true;
  EXPECT_EQ(eval.evalUpperBound(whole, 3, list.data(), 3, mask), 0);  // count <= lwbnd
  EXPECT_FALSE(mask[0]);
  EXPECT_EQ(eval.evalUpperBound(whole, -1, list.data(), 3, mask), 3);
  EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
  EXPECT_EQ(eval.evalLowerBound(whole, list.data(), 3, mask),
            eval.evalLowerBound(whole, list.data(), 3));
}

// The estimate that decides whether a search may start is the index that its sweep then holds,
// never below it and within 1.3 times of it: on the bunny cases of the benchmark (th 1% of the
// bounding-box diagonal, 30% outliers), on dense caps, and on points whose caps overflow into an
// R-tree. (It was 2.6 times the index: searches that fit were refused.)
TEST(MCircIndexation, EstimateIsTheIndexBuilt) {
  const Points bunny = reg::fixture::loadBunny();
  double lo[3], hi[3];
  const double diagonal = reg::fixture::boundingBox(bunny, lo, hi);
  struct Case {
    const char* name;
    Points X, Y;
    double th;
  };
  std::vector<Case> cases;
  std::mt19937 rng(8);
  for (int n : {100, 500, 1000, static_cast<int>(bunny.size())}) {
    Points X;
    for (int i = 0; i < n; ++i) {
      const Vector3 p = bunny.at(static_cast<std::size_t>(i) * bunny.size() / n);
      X.push(p.x - 0.5 * (lo[0] + hi[0]), p.y - 0.5 * (lo[1] + hi[1]), p.z - 0.5 * (lo[2] + hi[2]));
    }
    const Points Y = rotatedCopy(rng, X, {{0.0, 0.6, 0.8}, 1.1}, 0.0025 * diagonal,
                                 static_cast<int>(0.3 * n), 0.5 * diagonal);
    cases.push_back({"bunny", X, Y, 0.01 * diagonal});
  }
  cases.push_back({"dense caps", randomCloud(rng, 800, 1.0), randomCloud(rng, 800, 1.0), 0.2});
  // Every point of Y at norm 1: each point of X near norm 1 gets 6000 caps, past the flat limit.
  Points sphere;
  for (int i = 0; i < 6000; ++i) {
    const Vector3 d = randomInBall(rng, 1.0);
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    sphere.push(d.x / n, d.y / n, d.z / n);
  }
  Points near;
  for (int i = 0; i < 20; ++i) {
    const Vector3 d = randomInBall(rng, 1.0);
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    near.push(1.01 * d.x / n, 1.01 * d.y / n, 1.01 * d.z / n);
  }
  cases.push_back({"R-trees", near, sphere, 0.05});
  for (const Case& c : cases) {
    const IndexEstimate e = estimateIndex(c.X.matrix(), c.Y.matrix(), c.th);
    MCircIndexation<Cube> index(c.X.matrix(), c.Y.matrix(), c.th);
    index.sweep();
    const double ratio = static_cast<double>(e.bytes()) / static_cast<double>(index.bytes());
    EXPECT_GE(ratio, 1.0) << c.name << " " << c.X.size() << ": " << e.bytes() << " estimated, "
                          << index.bytes() << " held";
    EXPECT_LE(ratio, 1.3) << c.name << " " << c.X.size() << ": " << e.bytes() << " estimated, "
                          << index.bytes() << " held";
  }
}

TEST(MCircIndexation, ListSweepKeepsListOrderAndMasksUnindexedPoints) {
  // Norms of X: 1, 5, 2, 3; Y has points of norm 1, 2 and 3 only, th 0.1: the point of norm 5 has
  // no partner.
  Points X({1, 0, 0, 0, 5, 0, 0, 0, 2, 0, 3, 0});
  Points Y({0, 1, 0, 2, 0, 0, 0, 0, -3});
  MCircIndexation<Cube> plain(X.matrix(), Y.matrix(), 0.1);
  EXPECT_EQ(plain.sweep(), 3);
  MCircIndexation<Cube> listed(X.matrix(), Y.matrix(), 0.1);
  const int list[] = {3, 1, 0};
  std::vector<bool> mask(3, true);
  EXPECT_EQ(listed.sweep(list, 3, mask), 2);
  EXPECT_EQ(mask, (std::vector<bool>{true, false, true}));
  // Entry 0 of the listed evaluator is X[3] (norm 3), entry 1 is X[0]: the identity matches both.
  const int entries[] = {0, 1};
  EXPECT_EQ(listed.evalLowerBound(Cube{{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}}, entries, 2), 0);
  MCircIndexation<Cube> none(X.matrix(), Y.matrix(), 0.1);
  const int far[] = {1};
  std::vector<bool> one(1, true);
  EXPECT_EQ(none.sweep(far, 1, one), 0);
  EXPECT_FALSE(one[0]);
}

// ---- Complete searches -----------------------------------------------------------------------

TEST_P(RotationSearch, RecoversPlantedRotations) {
  std::mt19937 rng(11);
  const Vector3 axes[] = {{0.3, -0.5, 0.8}, {0, 0, 1}, {1, 1, 1}, {-0.7, 0.1, 0.2}};
  const double angles[] = {0.2, 1.5, 3.0, kPi - 1e-3};
  for (int a = 0; a < 4; ++a) {
    const Vector3 v = axes[a];
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    const AxisAngle truth{{v.x / n, v.y / n, v.z / n}, angles[a]};
    const Points X = randomCloud(rng, 40, 1.0);
    for (double sigma : {0.0, 0.003}) {
      const Points Y = rotatedCopy(rng, X, truth, sigma, 0, 1.0);
      const double th = 0.03;
      AxisAngle found;
      const int q = run(X, Y, th, 0, found);
      EXPECT_EQ(q, 40) << "angle " << truth.angle << " sigma " << sigma;
      EXPECT_EQ(rotationQuality(X, Y, th, found), q);
      EXPECT_LT(rotationDistance(found, truth), 0.1) << "angle " << truth.angle;
    }
  }
}

// Small random sets with outliers: the quality returned is the direct count of the rotation
// returned, and no rotation of a large sample (uniform over the ball, plus a cloud around the
// answer) scores more.
TEST(RotationSearchVariants, NoSampledRotationBeatsTheOptimum) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 4; ++trial) {
    const Points X = randomCloud(rng, 24, 1.0);
    const AxisAngle truth = axisAngleOf(randomInBall(rng, kPi));
    const Points Y = rotatedCopy(rng, X, truth, 0.01, 10, 1.0);
    const double th = 0.1;
    AxisAngle found;
    const int q = fit(X, Y, th, 0, found, 0, /*matchLists=*/false);
    EXPECT_EQ(rotationQuality(X, Y, th, found), q);
    AxisAngle listed;
    EXPECT_EQ(fit(X, Y, th, 0, listed, 0, /*matchLists=*/true), q);
    EXPECT_EQ(rotationQuality(X, Y, th, listed), q);
    int best = 0;
    const Vector3 r0{found.axis.x * found.angle, found.axis.y * found.angle,
                     found.axis.z * found.angle};
    for (int s = 0; s < 40000; ++s) {
      Vector3 r = randomInBall(rng, kPi);
      if (s % 2 == 1) {
        const Vector3 e = randomInBall(rng, 0.05);
        r = {r0.x + e.x, r0.y + e.y, r0.z + e.z};
      }
      best = std::max(best, rotationQuality(X, Y, th, axisAngleOf(r)));
    }
    EXPECT_LE(best, q) << "trial " << trial;
  }
}

// A search stopped at ever lower keys and resumed, its cubes let go at every other stop, ends at
// the optimum of a complete search; on the way its open bound never falls below the optimum, and
// it reaches the key it was asked for unless it is complete.
TEST_P(RotationSearch, ResumedSearchReachesTheOptimumAfterEveryStop) {
  std::mt19937 rng(13);
  const Points X = randomCloud(rng, 30, 1.0);
  const Points Y = rotatedCopy(rng, X, axisAngleOf({-0.4, 1.2, 0.3}), 0.01, 12, 1.0);
  const double th = 0.08;
  AxisAngle complete;
  const int optimum = run(X, Y, th, 0, complete);
  MCircIndexation<Cube> dsi(X.matrix(), Y.matrix(), th);
  dsi.sweep();
  ResumableRotationSearch search(GetParam(), 0, 64);
  search.start(dsi, nullptr);
  int low = static_cast<int>(X.size());
  for (int step = 0; search.open() > search.quality(); ++step) {
    ASSERT_LT(step, 100);
    low -= 2;
    search.advance(dsi, 0, low, INT_MAX, serialFor);
    EXPECT_GE(search.open(), optimum) << "step " << step;
    EXPECT_TRUE(search.open() <= low || search.open() == search.quality()) << "step " << step;
    if (step % 2 == 1 && search.open() > search.quality()) search.forget();
  }
  EXPECT_EQ(search.quality(), optimum);
  EXPECT_EQ(rotationQuality(X, Y, th, search.rotation()), optimum);
}

// The shortfall is measured against the exact optimum of the plain search.
TEST_P(RotationSearch, GapBoundsTheShortfall) {
  std::mt19937 rng(9);
  const Points X = randomCloud(rng, 40, 1.0);
  const Points Y = rotatedCopy(rng, X, axisAngleOf({0.5, 0.5, -1}), 0.005, 15, 1.0);
  AxisAngle exact, loose;
  const int q = fit(X, Y, 0.05, 0, exact, 0, /*matchLists=*/false);
  const int g = run(X, Y, 0.05, 0, loose, 5);
  EXPECT_GE(g, q - 5);
  EXPECT_EQ(rotationQuality(X, Y, 0.05, loose), g);
}

TEST_P(RotationSearch, NegativeLwbndStillFindsTheOptimum) {
  std::mt19937 rng(21);
  const Points X = randomCloud(rng, 30, 1.0);
  const Points Y = rotatedCopy(rng, X, axisAngleOf({-1, 0.3, 0.9}), 0.0, 5, 1.0);
  AxisAngle a, b;
  const int q0 = run(X, Y, 0.05, 0, a);
  EXPECT_GE(q0, 25);
  EXPECT_EQ(run(X, Y, 0.05, -1, b), q0);
  EXPECT_EQ(rotationQuality(X, Y, 0.05, b), q0);
  EXPECT_EQ(run(X, Y, 0.05, -100000, b), q0);
}

TEST(RotationSearchVariants, PlainAndListSearchesAgreeOnTheBunny) {
  std::mt19937 rng(2);
  const Points bunny = reg::fixture::loadBunny();
  Points X;
  for (std::size_t i = 0; i < bunny.size(); i += 18)
    X.push(bunny.col(i)[0], bunny.col(i)[1], bunny.col(i)[2]);
  const Points Y = rotatedCopy(rng, X, axisAngleOf({0.9, -0.4, 1.6}), 0.01, 30, 5.0);
  AxisAngle a, b;
  const int q = fit(X, Y, 0.1, 0, a, 0, /*matchLists=*/false);
  EXPECT_EQ(fit(X, Y, 0.1, 0, b, 0, /*matchLists=*/true), q);
  EXPECT_EQ(rotationQuality(X, Y, 0.1, a), q);
  EXPECT_EQ(rotationQuality(X, Y, 0.1, b), q);
}

// Degenerate inputs, each with the quality a direct count gives.
struct DegenerateCase {
  const char* name;
  Points X, Y;
  double th;
  int lwbnd, expected;
};

const std::vector<DegenerateCase>& degenerateCases() {
  static const std::vector<DegenerateCase> cases = {
      {"empty X", Points(), Points({1, 0, 0}), 0.1, 0, 0},
      {"empty Y", Points({1, 0, 0, 0, 1, 0}), Points(), 0.1, 0, 0},
      {"both empty", Points(), Points(), 0.1, 0, 0},
      // x at the origin matches exactly the y with |y| <= th, under every rotation
      {"x at the origin", Points({0, 0, 0, 5, 0, 0}), Points({0, 0.05, 0}), 0.1, 0, 1},
      {"y at the origin", Points({0.05, 0, 0, 3, 0, 0}), Points({0, 0, 0}), 0.1, 0, 1},
      // |x| + |y| <= th: every rotation matches
      {"|x| + |y| <= th", Points({0.04, 0, 0, 0, 0, 2}), Points({0, -0.05, 0}), 0.1, 0, 1},
      {"lwbnd at n", Points({1, 0, 0, 0, 1, 0}), Points({1, 0, 0, 0, 1, 0}), 0.1, 2, 2},
      {"lwbnd above n", Points({1, 0, 0}), Points({1, 0, 0}), 0.1, 7, 7},
  };
  return cases;
}

TEST_P(RotationSearch, DegenerateInputs) {
  for (const DegenerateCase& c : degenerateCases()) {
    AxisAngle aa;
    EXPECT_EQ(run(c.X, c.Y, c.th, c.lwbnd, aa), c.expected) << c.name;
    if (c.lwbnd >= c.expected) {
      EXPECT_EQ(aa.angle, 0.0) << c.name;  // the identity
      EXPECT_EQ(aa.axis.x, 1.0) << c.name;
    } else {
      EXPECT_EQ(rotationQuality(c.X, c.Y, c.th, aa), c.expected) << c.name;
    }
  }
}

// The two searches write their result even when nothing beats lwbnd: the identity, over whatever
// the caller left in it.
TEST(RotationSearchFunctions, WriteTheIdentityWhenNothingBeatsLwbnd) {
  for (const DegenerateCase& c : degenerateCases()) {
    if (c.lwbnd < c.expected) continue;
    const int buckets = bucketHint(static_cast<int>(c.Y.size()));
    AxisAngle plain, listed;
    plain.angle = listed.angle = 1.0;  // must be overwritten
    plain.axis = listed.axis = {0.0, 0.0, 1.0};
    EXPECT_EQ(bnb_rsearch_3dof_mcirc(c.X.matrix(), c.Y.matrix(), c.th, 0, c.lwbnd, buckets, plain),
              c.expected)
        << c.name;
    EXPECT_EQ(
        bnb_rsearch_3dof_mcirc_ml(c.X.matrix(), c.Y.matrix(), c.th, 0, c.lwbnd, buckets, listed),
        c.expected)
        << c.name;
    for (const AxisAngle& aa : {plain, listed}) {
      EXPECT_EQ(aa.angle, 0.0) << c.name;
      EXPECT_EQ(aa.axis.x, 1.0) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, RotationSearch, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "MatchLists" : "Plain";
                         });

}  // namespace
}  // namespace reg::search
