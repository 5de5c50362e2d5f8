// Translation boxes and their KD-tree bounds: split, the five bounds against a direct count over
// the reference set, and a translation branch-and-bound that recovers a planted offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "reg/search/bnb_search.h"
#include "reg/translation/nearest_target.h"
#include "reg/translation/translation_kdtree_indexation.h"
#include "reg/translation/translation_region.h"
#include "tests/support/capture.h"

#include "tests/support/point_sets.h"

namespace reg::search {
namespace {

using Box = TranslationSearchSpaceRegion3DOF;
using Evaluator = TranslationKDTreeDataSetIndexation<Box>;
using Points = std::vector<Vector3>;

// ---- Helpers ------------------------------------------------------------------------------------

using reg::fixture::Cloud;

// Homogeneous 4xN copy; the fourth row holds a value the bounds must ignore.
Matrix4X homogeneous(const Points& pts) {
  Matrix4X P(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    P.data[4 * i] = pts[i].x;
    P.data[4 * i + 1] = pts[i].y;
    P.data[4 * i + 2] = pts[i].z;
    P.data[4 * i + 3] = 1e300;
  }
  return P;
}

// Does p moved by t have a point of Y at squared distance strictly below r2? A plain scan.
bool directMatch(const Vector3& p, const Vector3& t, const Points& Y, double r2) {
  const Vector3 q{t.x + p.x, t.y + p.y, t.z + p.z};
  for (const Vector3& y : Y) {
    const double dx = q.x - y.x, dy = q.y - y.y, dz = q.z - y.z;
    if (dx * dx + dy * dy + dz * dz < r2) return true;
  }
  return false;
}

int directCount(const Points& P, const Vector3& t, const Points& Y, double r2) {
  int c = 0;
  for (const Vector3& p : P) c += directMatch(p, t, Y, r2);
  return c;
}

double upperRadiusSquared(const Box& b, double th) {
  const double R = th + 0.5 * b.diagonal();
  return R * R;
}

// An evaluator over (P, Y, th), built and pointed at P.
struct Bounds {
  Cloud X, Y;
  Matrix4X P;
  Evaluator E;
  Bounds(const Points& moving, const Points& reference, double th, bool build = true)
      : X(moving), Y(reference), P(homogeneous(moving)), E(X.m, Y.m, th) {
    if (build) E.sweep();
    E.points = &P;
  }
};

Points randomPoints(std::mt19937& rng, int n, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  Points pts(static_cast<std::size_t>(n));
  for (Vector3& p : pts) p = {u(rng), u(rng), u(rng)};
  return pts;
}

// ---- split --------------------------------------------------------------------------------------

struct SplitResult {
  Box* slots[8];
  int count;
  std::string output;
  explicit SplitResult(const Box& b) {
    for (auto& s : slots) s = nullptr;
    reg::fixture::captureOutput();
    count = split(b, slots);
    output = reg::fixture::capturedOutput();
  }
  ~SplitResult() {
    for (int i = 0; i < count; ++i) delete slots[i];
  }
};

// Child 5 is [0.5, 1] x [0, 0.5] x [0.5, 1], child 7 is [0.5, 1]^3.
TEST(TranslationSplit, UnitCubeGivesTheEightOctantsInBitOrder) {
  SplitResult s(Box{{0, 0, 0}, {1, 1, 1}});
  ASSERT_EQ(s.count, 8);
  EXPECT_EQ(s.output, "");
  for (int k = 0; k < 8; ++k) {
    const Box& c = *s.slots[k];
    EXPECT_EQ(c.lo.x, k & 1 ? 0.5 : 0.0) << k;
    EXPECT_EQ(c.hi.x, k & 1 ? 1.0 : 0.5) << k;
    EXPECT_EQ(c.lo.y, k & 2 ? 0.5 : 0.0) << k;
    EXPECT_EQ(c.hi.y, k & 2 ? 1.0 : 0.5) << k;
    EXPECT_EQ(c.lo.z, k & 4 ? 0.5 : 0.0) << k;
    EXPECT_EQ(c.hi.z, k & 4 ? 1.0 : 0.5) << k;
  }
}

TEST(TranslationSplit, BoxesTooThinToHalveAreNotDivided) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double step = std::nextafter(1.5, 2.0);
  struct Case {
    const char* name;
    Box box;
    int children;
  };
  const Case cases[] = {
      {"x extent 2^-52 is split", {{1, 0, 0}, {1 + std::ldexp(1.0, -52), 1, 1}}, 8},
      {"x extent 2^-53 is not", {{0, 0, 0}, {std::ldexp(1.0, -53), 1, 1}}, 0},
      {"flat in x, wide in y and z", {{2, -100, -100}, {2, 100, 100}}, 0},
      {"tiny y and z do not matter", {{0, 0, 0}, {1, 0, 0}}, 8},
      {"NaN in x is split", {{nan, 0, 0}, {nan, 1, 1}}, 8},
      // Near 1.5 the spacing of doubles is 2^-52: every midpoint of this box rounds onto a bound,
      // and one octant would be the box itself.
      {"one representable step on every axis", {{1.5, 1.5, 1.5}, {step, step, step}}, 0},
      {"one step in x and z, y still halves", {{1.5, 0, 1.5}, {step, 1, step}}, 8},
  };
  for (const Case& c : cases) {
    SplitResult s(c.box);
    EXPECT_EQ(s.count, c.children) << c.name;
    EXPECT_EQ(s.output, c.children == 0 ? "warning! \n" : "") << c.name;
    if (c.children == 0) {
      EXPECT_EQ(s.slots[0], nullptr) << c.name;
    }
  }
}

TEST(TranslationSplit, NaNBoundsGiveNaNChildren) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SplitResult s(Box{{nan, 0, 0}, {nan, 1, 1}});
  ASSERT_EQ(s.count, 8);
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(std::isnan(s.slots[k]->lo.x)) << k;
    EXPECT_TRUE(std::isnan(s.slots[k]->hi.x)) << k;
    EXPECT_EQ(s.slots[k]->hi.y, k & 2 ? 1.0 : 0.5) << k;
  }
}

TEST(TranslationRegion, CentreDiagonalAndTextForm) {
  const Box b{{0, -1, -1}, {1, 1, 1}};
  EXPECT_EQ(b.centre().x, 0.5);
  EXPECT_EQ(b.centre().y, 0.0);
  EXPECT_EQ(b.diagonal(), 3.0);  // sqrt(1 + 4 + 4)
  std::ostringstream os;
  os << Box{{-1, 0.5, 2}, {0, 1.5, 3}};
  EXPECT_EQ(os.str(), "[(-1 0.5 2) (0 1.5 3)]");
}

// ---- Bounds: edge cases -------------------------------------------------------------------------

TEST(TranslationBounds, EdgeCases) {
  struct Case {
    const char* name;
    Points P, Y;
    double th;
    Box box;
    int lwbnd;
    int lower, upper;
  };
  const Box origin{{0, 0, 0}, {0, 0, 0}};
  const Case cases[] = {
      // Centre (0.5, 0, 0): the distance 0.5 is not below 0.5; R = 0.5 + 0.5 * 3 = 2.
      {"worked example", {{0, 0, 0}}, {{1, 0, 0}}, 0.5, {{0, -1, -1}, {1, 1, 1}}, 0, 0, 1},
      // lo = hi: R = th, and the strict test rejects a point at exactly th for both bounds.
      {"exactly th does not match", {{0, 0, 0}}, {{0.5, 0, 0}}, 0.5, origin, 0, 0, 0},
      {"just inside th matches", {{0, 0, 0}}, {{0.5, 0, 0}}, 0.5000001, origin, 0, 1, 1},
      {"empty reference set", {{0, 0, 0}, {1, 1, 1}}, {}, 10.0, {{-1, -1, -1}, {1, 1, 1}}, 0, 0, 0},
      {"empty moving set", {}, {{0, 0, 0}}, 10.0, {{-1, -1, -1}, {1, 1, 1}}, -1, 0, 0},
      {"lwbnd equal to n", {{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}}, 0.1, origin, 2, 2, 0},
      {"lwbnd above n", {{0, 0, 0}}, {{0, 0, 0}}, 0.1, origin, 5, 1, 0},
  };
  for (const Case& c : cases) {
    Bounds s(c.P, c.Y, c.th);
    EXPECT_EQ(s.E.evalLowerBound(c.box), c.lower) << c.name;
    EXPECT_EQ(s.E.evalUpperBound(c.box, c.lwbnd), c.upper) << c.name;
    // The list forms over every column agree with the plain ones.
    std::vector<int> all;
    for (int i = 0; i < static_cast<int>(c.P.size()); ++i) all.push_back(i);
    std::vector<bool> mask(all.size() + 1, false);
    const int m = static_cast<int>(all.size());
    EXPECT_EQ(s.E.evalLowerBound(c.box, all.data(), m), c.lower) << c.name;
    EXPECT_EQ(s.E.evalLowerBound(c.box, all.data(), m, mask), c.lower) << c.name;
    EXPECT_EQ(s.E.evalUpperBound(c.box, c.lwbnd, all.data(), m, mask), c.upper) << c.name;
  }
}

TEST(TranslationBounds, NoQueryWhenNothingCanBeatLwbnd) {
  // The tree is deliberately left unbuilt: any radius query would raise the library's error.
  Bounds s({{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}}, 0.5, /*build=*/false);
  const Box box{{-1, -1, -1}, {1, 1, 1}};
  EXPECT_THROW(s.E.evalLowerBound(box), std::runtime_error);
  EXPECT_EQ(s.E.evalUpperBound(box, 2), 0);
  EXPECT_EQ(s.E.evalUpperBound(box, 7), 0);
  const int list[] = {1};
  std::vector<bool> mask{true, true};
  EXPECT_EQ(s.E.evalUpperBound(box, 1, list, 1, mask), 0);
  EXPECT_EQ(mask, (std::vector<bool>{true, true}));
  EXPECT_FALSE(s.E.isBuilt());
  EXPECT_EQ(s.E.size(), 2);  // the entries are the moving points, built or not
  s.E.sweep();
  EXPECT_TRUE(s.E.isBuilt());
  EXPECT_EQ(s.E.size(), 2);
  s.E.points = nullptr;  // no moving points: no entries
  EXPECT_EQ(s.E.size(), 0);
  s.E.points = &s.P;
  EXPECT_EQ(s.E.evalLowerBound(box), 1);
  EXPECT_EQ(s.E.evalUpperBound(box, 1), 2);
}

TEST(TranslationBounds, UpperBoundStopsOnceLwbndIsOutOfReach) {
  Points P, Y;
  for (int i = 0; i < 10; ++i) {
    P.push_back({10.0 * i, 0, 0});
    if (i >= 2) Y.push_back({10.0 * i, 0, 0});  // points 0 and 1 unmatched, 8 matches in all
  }
  Bounds s(P, Y, 0.1);
  const Box origin{{0, 0, 0}, {0, 0, 0}};
  // After two misses even eight more hits give 8 <= lwbnd: stopped with the partial count 0.
  EXPECT_EQ(s.E.evalUpperBound(origin, 8), 0);
  EXPECT_EQ(s.E.evalUpperBound(origin, 7), 8);
  EXPECT_EQ(s.E.evalLowerBound(origin), 8);

  // The list form over positions 0..4 (columns 0..4) with lwbnd 3 stops after position 1: the
  // later positions keep their stale bits although their columns would match.
  const int list[] = {0, 1, 2, 3, 4};
  std::vector<bool> mask{true, true, false, false, false, true};
  EXPECT_EQ(s.E.evalUpperBound(origin, 3, list, 5, mask), 0);
  EXPECT_EQ(mask, (std::vector<bool>{false, false, false, false, false, true}));

  // Without an early stop exactly positions 0..m-1 are written.
  const int three[] = {0, 4, 1};
  std::vector<bool> wide(6, true);
  EXPECT_EQ(s.E.evalUpperBound(origin, 0, three, 3, wide), 1);
  EXPECT_EQ(wide, (std::vector<bool>{false, true, false, true, true, true}));
}

// ---- Bounds against a direct count on random data -----------------------------------------------

TEST(TranslationBounds, AgreeWithADirectCountOnRandomData) {
  struct Distribution {
    const char* name;
    double spread;  // moving points in [-spread, spread]^3
    int n, extra;   // n moving points; Y = P shifted + jitter, plus `extra` random points
    double th;
  };
  const Distribution distributions[] = {
      {"sparse", 1.0, 60, 20, 0.08},
      {"dense", 0.3, 80, 40, 0.05},
      {"few points", 1.0, 5, 3, 0.4},
  };
  std::mt19937 rng(20240611);
  for (const Distribution& d : distributions) {
    const Points P = randomPoints(rng, d.n, -d.spread, d.spread);
    Points Y;
    std::normal_distribution<double> jitter(0.0, d.th);
    const Vector3 shift{0.11, -0.07, 0.05};
    for (std::size_t i = 0; i < P.size(); i += 2) {
      Y.push_back({P[i].x + shift.x + jitter(rng), P[i].y + shift.y + jitter(rng),
                   P[i].z + shift.z + jitter(rng)});
    }
    for (const Vector3& p : randomPoints(rng, d.extra, -d.spread, d.spread)) Y.push_back(p);
    Bounds s(P, Y, d.th);

    std::uniform_real_distribution<double> centre(-0.3, 0.3), half(0.0, 0.2), unit(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
      const Vector3 c{centre(rng), centre(rng), centre(rng)};
      const double h = trial % 8 == 0 ? 0.0 : half(rng);  // some boxes collapse to a point
      const Box box{{c.x - h, c.y - h, c.z - h}, {c.x + h, c.y + h, c.z + h}};
      const std::string where = std::string(d.name) + " trial " + std::to_string(trial);

      const int lower = directCount(P, box.centre(), Y, d.th * d.th);
      const int upper = directCount(P, box.centre(), Y, upperRadiusSquared(box, d.th));
      EXPECT_EQ(s.E.evalLowerBound(box), lower) << where;
      EXPECT_EQ(s.E.evalUpperBound(box, -1), upper) << where;
      if (h == 0.0) {
        EXPECT_EQ(upper, lower) << where;
      }

      // The upper bound is at least the quality of any translation in the box.
      for (int k = 0; k < 10; ++k) {
        const Vector3 t{box.lo.x + 2 * h * unit(rng), box.lo.y + 2 * h * unit(rng),
                        box.lo.z + 2 * h * unit(rng)};
        EXPECT_GE(upper, directCount(P, t, Y, d.th * d.th)) << where;
      }

      // List forms over a random subset, in a scrambled order.
      std::vector<int> list;
      for (int i = d.n - 1; i >= 0; --i) {
        if (unit(rng) < 0.6) list.push_back(i);
      }
      const int m = static_cast<int>(list.size());
      std::vector<bool> lowerHits(list.size()), upperHits(list.size());
      int lowerList = 0, upperList = 0;
      for (std::size_t k = 0; k < list.size(); ++k) {
        lowerHits[k] = directMatch(P[list[k]], box.centre(), Y, d.th * d.th);
        upperHits[k] = directMatch(P[list[k]], box.centre(), Y, upperRadiusSquared(box, d.th));
        lowerList += lowerHits[k];
        upperList += upperHits[k];
      }
      std::vector<bool> mask(list.size() + 2, true);
      EXPECT_EQ(s.E.evalUpperBound(box, -1, list.data(), m, mask), upperList) << where;
      EXPECT_EQ(std::vector<bool>(mask.begin(), mask.begin() + m), upperHits) << where;
      EXPECT_TRUE(mask[m] && mask[m + 1]) << where;
      EXPECT_EQ(s.E.evalLowerBound(box, list.data(), m), lowerList) << where;
      EXPECT_EQ(s.E.evalLowerBound(box, list.data(), m, mask), lowerList) << where;
      EXPECT_EQ(std::vector<bool>(mask.begin(), mask.begin() + m), lowerHits) << where;

      // Early stop: the answer exceeds lwbnd exactly when the full count does.
      for (int lwbnd : {upper - 1, upper, upper + 1}) {
        const int ub = s.E.evalUpperBound(box, lwbnd);
        EXPECT_EQ(ub > lwbnd, upper > lwbnd) << where << " lwbnd " << lwbnd;
        if (upper > lwbnd) {
          EXPECT_EQ(ub, upper) << where << " lwbnd " << lwbnd;
        }
      }
    }
  }
}

TEST(TranslationBounds, EveryBoundReadsTheMovingPointsOfTheMoment) {
  Bounds s({{0, 0, 0}}, {{0, 0, 0}, {5, 0, 0}}, 0.1);
  const Box origin{{0, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(s.E.evalLowerBound(origin), 1);
  const Matrix4X other = homogeneous({{5, 0, 0}, {2, 0, 0}, {0, 0.05, 0}, {5, 0, 0.09}});
  s.E.points = &other;
  EXPECT_EQ(s.E.evalLowerBound(origin), 3);
  EXPECT_EQ(s.E.evalUpperBound(origin, 0), 3);
}

// ---- Translation branch-and-bound ---------------------------------------------------------------

struct PlantedCase {
  const char* name;
  int n;        // moving points
  int inliers;  // of which this many have a partner in Y
  int clutter;  // extra reference points
  double th;
  Vector3 t;  // planted offset
  Box region;
};

TEST(TranslationBnb, RecoversAPlantedOffset) {
  const Box wide{{-1, -1, -1}, {1, 1, 1}}, narrow{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};
  const Box halfWide{{0, -1, -1}, {1, 1, 1}};
  const PlantedCase cases[] = {
      {"clean", 40, 40, 0, 0.02, {0.3137, -0.2718, 0.5772}, wide},
      {"outliers and clutter", 50, 35, 30, 0.03, {-0.41, 0.16, 0.08}, narrow},
      {"offset on a face of the box", 30, 30, 0, 0.02, {1.0, 0.2, -0.3}, halfWide},
  };
  std::mt19937 rng(7);
  for (const PlantedCase& c : cases) {
    const Points P = randomPoints(rng, c.n, -1.0, 1.0);
    Points Y;
    for (int i = 0; i < c.inliers; ++i)
      Y.push_back({P[i].x + c.t.x, P[i].y + c.t.y, P[i].z + c.t.z});
    for (const Vector3& p : randomPoints(rng, c.clutter, -1.5, 1.5)) Y.push_back(p);
    Bounds s(P, Y, c.th);

    Box best = c.region;
    reg::fixture::captureOutput();
    const int q = bnb_search_table<Box, 8>(s.E, 0, 0, bucketHint(c.n), best);
    const std::string out = reg::fixture::capturedOutput();
    EXPECT_EQ(out, "") << c.name;

    // Optimal: at least every inlier, and at least every offset that matches one pair exactly.
    EXPECT_GE(q, c.inliers) << c.name;
    for (const Vector3& y : Y) {
      for (const Vector3& p : P) {
        const Vector3 t{y.x - p.x, y.y - p.y, y.z - p.z};
        const bool inside = t.x >= c.region.lo.x && t.x <= c.region.hi.x && t.y >= c.region.lo.y &&
                            t.y <= c.region.hi.y && t.z >= c.region.lo.z && t.z <= c.region.hi.z;
        if (inside) {
          ASSERT_GE(q, directCount(P, t, Y, c.th * c.th)) << c.name;
        }
      }
    }
    // The box returned is the one whose centre reached q, and that centre is the planted offset.
    const Vector3 t = best.centre();
    EXPECT_EQ(directCount(P, t, Y, c.th * c.th), q) << c.name;
    if (c.clutter == 0) {
      EXPECT_EQ(q, c.n) << c.name;
    }
    const double dx = t.x - c.t.x, dy = t.y - c.t.y, dz = t.z - c.t.z;
    EXPECT_LT(dx * dx + dy * dy + dz * dz, c.th * c.th) << c.name;
  }
}

TEST(TranslationBnb, EndsWhenTheBestUpperBoundIsNeverReached) {
  // Four match balls of radius th centred in the tetrahedral directions around O = (1.5, 1.5, 1.5),
  // all passing through O: any three share points, all four none. Upper bounds of the boxes around
  // O stay at 4 down to the spacing of doubles, where halving stops making progress.
  const double a = 0.25, th = std::sqrt(3 * a * a);
  const double dir[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  Points P, Y;
  for (int i = 0; i < 4; ++i) {
    P.push_back({10.0 * i, 0, 0});
    Y.push_back({10.0 * i + 1.5 + a * dir[i][0], 1.5 + a * dir[i][1], 1.5 + a * dir[i][2]});
  }
  Bounds s(P, Y, th);
  // Fails the search, instead of letting it run on, once it has expanded far more boxes than it
  // needs (a few hundred).
  struct Capped : DataIndexation<Box> {
    const Evaluator& e;
    mutable int expanded = 0;
    explicit Capped(const Evaluator& inner) : e(inner) {}
    int evalUpperBound(Box r, int lwbnd) const override { return e.evalUpperBound(r, lwbnd); }
    int evalUpperBound(Box r, int lwbnd, const int* l, int c, std::vector<bool>& m) const override {
      return e.evalUpperBound(r, lwbnd, l, c, m);
    }
    int evalLowerBound(Box r) const override {
      if (++expanded > 100000) throw std::runtime_error("the search does not end");
      return e.evalLowerBound(r);
    }
    int evalLowerBound(Box r, const int* l, int c) const override {
      return e.evalLowerBound(r, l, c);
    }
    int evalLowerBound(Box r, const int* l, int c, std::vector<bool>& m) const override {
      return e.evalLowerBound(r, l, c, m);
    }
    int sweep() override { return 1; }
    int size() const override { return e.size(); }
  } capped(s.E);
  Box best{{1, 1, 1}, {2, 2, 2}};
  int q = -1;
  reg::fixture::captureOutput();
  EXPECT_NO_THROW((q = bnb_search_table<Box, 8>(capped, 0, 0, 10, best)));
  reg::fixture::capturedOutput();
  EXPECT_EQ(q, 3);
  EXPECT_EQ(directCount(P, best.centre(), Y, th * th), 3);
}

}  // namespace
}  // namespace reg::search

namespace reg::search {
namespace {

// The squared distance from q to the nearest point of Y.
double squaredToNearest(const Points& Y, const double q[3]) {
  double best = std::numeric_limits<double>::infinity();
  for (const Vector3& y : Y) {
    best = std::min(best, (q[0] - y.x) * (q[0] - y.x) + (q[1] - y.y) * (q[1] - y.y) +
                              (q[2] - y.z) * (q[2] - y.z));
  }
  return best;
}

// The distance tests against a linear scan: with and without the grid of distances, closed and
// strict, for queries inside, near and far outside the points, and for radii at the very
// distance of a point.
TEST(NearestTarget, DistanceTestsAgreeWithALinearScan) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Points Y;
  for (int j = 0; j < 300; ++j) Y.push_back({u(rng), u(rng), 0.3 * u(rng)});
  const Cloud cloud(Y);
  for (double resolution : {0.0, 0.05}) {
    const NearestTarget target(cloud.m, resolution, 2);
    for (int k = 0; k < 3000; ++k) {
      const double spread = k % 3 == 0 ? 3.0 : 1.2;
      const double q[3] = {spread * u(rng), spread * u(rng), spread * u(rng)};
      const double d2 = squaredToNearest(Y, q);
      const double d = std::sqrt(d2);
      // The tests compare squared distances: r = d is on the edge only as far as d·d is d2.
      for (double r : {0.5 * d, d, 1.5 * d, 0.04, 0.2}) {
        EXPECT_EQ(target.within(q, r), d2 <= r * r) << "resolution " << resolution << ", r " << r;
        EXPECT_EQ(target.within(q, r, true), d2 < r * r) << "resolution " << resolution;
      }
    }
    // A query on a point of Y: distance 0, inside at any radius but not strictly at 0.
    const double on[3] = {Y[7].x, Y[7].y, Y[7].z};
    EXPECT_TRUE(target.within(on, 0.0));
    EXPECT_FALSE(target.within(on, 0.0, true));
  }
  const Cloud none(Points{});
  const double q[3] = {0, 0, 0};
  EXPECT_FALSE(NearestTarget(none.m).within(q, 1e300));
}

// The search for an accepted point within r: it offers every point within r (never one beyond),
// each once, and ends at the first the caller accepts.
TEST(NearestTarget, AcceptedWithinOffersEveryPointInReach) {
  std::mt19937 rng(43);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Points Y;
  for (int j = 0; j < 400; ++j) Y.push_back({u(rng), u(rng), 0.3 * u(rng)});
  const Cloud cloud(Y);
  const NearestTarget target(cloud.m);
  for (int k = 0; k < 300; ++k) {
    const double q[3] = {1.2 * u(rng), 1.2 * u(rng), 1.2 * u(rng)};
    const double d = std::sqrt(squaredToNearest(Y, q));
    for (double r : {0.0, d, 0.1, 0.3}) {
      std::vector<std::size_t> inReach;
      for (std::size_t j = 0; j < Y.size(); ++j) {
        const double e[3] = {q[0] - Y[j].x, q[1] - Y[j].y, q[2] - Y[j].z};
        if (e[0] * e[0] + e[1] * e[1] + e[2] * e[2] <= r * r) inReach.push_back(j);
      }
      std::vector<std::size_t> offered;
      auto none = [&](std::size_t j) {
        offered.push_back(j);
        return false;
      };
      EXPECT_FALSE(target.anyWithin(q, r, none));
      std::sort(offered.begin(), offered.end());
      EXPECT_EQ(offered, inReach) << "query " << k << ", r " << r;
      if (inReach.empty()) continue;
      const std::size_t wanted = inReach[static_cast<std::size_t>(k) % inReach.size()];
      int calls = 0;
      bool seen = false;
      auto one = [&](std::size_t j) {
        ++calls;
        EXPECT_FALSE(seen) << "offered after the one accepted";
        seen = seen || j == wanted;
        return j == wanted;
      };
      EXPECT_TRUE(target.anyWithin(q, r, one)) << "query " << k << ", r " << r;
      EXPECT_LE(calls, static_cast<int>(inReach.size()));
    }
  }
}

// The cap test is the bound of a whole region: whenever some rotation within the cone and some
// offset of the box bring u + d within th of a point of Y, it must say so, however the point was
// reached; and it must never say so of a point set far from the cap and the box.
TEST(NearestTarget, CapTestHoldsEveryReachablePoint) {
  std::mt19937 rng(43);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < 2000; ++k) {
    const double sigma = k % 4 == 0 ? 3.0 * unit(rng) : 0.3 * unit(rng);
    const double th = 0.01 + 0.05 * unit(rng);
    const double h[3] = {0.1 * unit(rng), 0.1 * unit(rng), 0.1 * unit(rng)};
    const Vector3 u0{u(rng), u(rng), u(rng)};
    const AxisAngle r0 = fixture::axisAngleOf(fixture::randomInBall(rng, kPi));
    double R0[9], Rw[9];
    rotationMatrix(r0, R0);
    // R = R0·Rw with |w| <= sigma: R·p is within sigma of R0·p for every p.
    const Vector3 w = fixture::randomInBall(rng, std::min(sigma, kPi));
    rotationMatrix(fixture::axisAngleOf(w), Rw);
    const Vector3 p{u0.x + h[0] * u(rng), u0.y + h[1] * u(rng), u0.z + h[2] * u(rng)};
    const Vector3 e = fixture::randomInBall(rng, th);
    const Vector3 y = fixture::rotate(R0, fixture::rotate(Rw, p));
    Points Y{{y.x + e.x, y.y + e.y, y.z + e.z}};
    for (int j = 0; j < 20; ++j) Y.push_back({5 + u(rng), 5 + u(rng), 5 + u(rng)});
    const Cloud cloud(Y);
    const NearestTarget target(cloud.m);
    const double rho = std::sqrt(u0.x * u0.x + u0.y * u0.y + u0.z * u0.z);
    const Vector3 c = fixture::rotate(R0, u0);
    const double a[3] = {c.x / rho, c.y / rho, c.z / rho};
    const double tol = th + std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    const NearestTarget::Cone cone(sigma);
    const NearestTarget::Box box{R0, {u0.x, u0.y, u0.z}, {h[0], h[1], h[2]}, th};
    EXPECT_TRUE(target.nearCap(a, rho, cone, tol)) << "case " << k;
    EXPECT_TRUE(target.nearCap(a, rho, cone, tol, &box)) << "case " << k;
    // The far points alone: at least 2.5 from every point of norm below 2.
    const Points far(Y.begin() + 1, Y.end());
    const Cloud farCloud(far);
    EXPECT_FALSE(NearestTarget(farCloud.m).nearCap(a, rho, cone, tol, &box)) << "case " << k;
  }
}

// A point y of Y that some direction of the cone times rho, offset of the box and error within
// th put at y - s0 passes the moved-cap test of one point, with the box's own tests (its
// distances from y and the rim seen through the box) as the 6-DOF search asks them. The points
// are drawn near the edges: the cap's rim, the box's faces and corners, the error's sphere.
TEST(NearestTarget, MovedCapTestAcceptsEveryPointTheRegionReaches) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto direction = [&]() {
    const Vector3 v = fixture::randomInBall(rng, 1.0);
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Vector3{v.x / len, v.y / len, v.z / len};
  };
  const double s0[3] = {0.3, -0.2, 0.1};
  for (int k = 0; k < 20000; ++k) {
    const Vector3 av = direction();
    const double a[3] = {av.x, av.y, av.z};
    const double rho = 0.05 + 1.5 * unit(rng);
    const double sigma = k % 4 == 0 ? kPi * unit(rng) : 0.5 * unit(rng);
    const NearestTarget::Cone cone(sigma);
    const double th = 0.001 + 0.05 * unit(rng);
    const double h[3] = {0.1 * unit(rng), 0.1 * unit(rng), 0.1 * unit(rng)};
    // A direction w within sigma of a: a turned towards a unit vector across it.
    const Vector3 p = direction();
    const double pa = p.x * a[0] + p.y * a[1] + p.z * a[2];
    double t[3] = {p.x - pa * a[0], p.y - pa * a[1], p.z - pa * a[2]};
    const double tl = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    if (!(tl > 1e-6)) continue;
    const double turn = sigma * std::pow(unit(rng), 0.2);
    double z[3];
    const Vector3 e = direction();
    const double err = th * std::pow(unit(rng), 0.2);
    for (int c = 0; c < 3; ++c) {
      const double w = std::cos(turn) * a[c] + std::sin(turn) * t[c] / tl;
      const double side = unit(rng) < 0.5 ? -1.0 : 1.0;
      const double b = k % 2 == 0 ? side * h[c] : h[c] * (2.0 * unit(rng) - 1.0);
      z[c] = rho * w + b;
    }
    z[0] += err * e.x;
    z[1] += err * e.y;
    z[2] += err * e.z;
    const double eta = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    const double r = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    NearestTarget::Offsets offsets{{s0[0] + rho * a[0], s0[1] + rho * a[1], s0[2] + rho * a[2]},
                                   {h[0], h[1], h[2]},
                                   th + cone.chord * rho};
    const double slack = 1e-9 * (rho + th + 0.6 + h[0] + h[1] + h[2]);
    for (int c = 0; c < 3; ++c) offsets.c[c] = rho * a[c];
    offsets.near2 = (rho + th + slack) * (rho + th + slack);
    offsets.far2 = rho > th + slack ? (rho - th - slack) * (rho - th - slack) : 0.0;
    offsets.th = th;
    offsets.slack = slack;
    const NearestTarget::Seen y{0, {z[0], z[1], z[2]}, eta};
    ASSERT_TRUE(NearestTarget::movedCapHas(y, a, rho, cone, (th + r) * (1.0 + 1e-12), offsets))
        << "case " << k << ": sigma " << sigma << ", turn " << turn << ", eta " << eta;
  }
}

// A view of Y from an offset answers as the tree does: the moved-cap test, the points it
// collects and the distance test, for offsets, caps and boxes at random (half of them also with
// the box's distances from the point held to a shell about the cap's radius) and for caps and radii
// at the very distance of a point, where a quick look that rounds the wrong way would drop it.
TEST(NearestTarget, ViewsAnswerAsTheTree) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Points Y;
  for (int j = 0; j < 400; ++j) Y.push_back({3.0 + u(rng), -2.0 + u(rng), 0.5 * u(rng)});
  const Cloud cloud(Y);
  const NearestTarget target(cloud.m);
  NearestTarget::MovedView view;
  for (int k = 0; k < 3000; ++k) {
    const double s0[3] = {3.0 + 0.3 * u(rng), -2.0 + 0.3 * u(rng), 0.3 * u(rng)};
    target.view(s0, view);
    const Vector3 dir = fixture::randomInBall(rng, 1.0);
    const double len = std::sqrt(dir.x * dir.x + dir.y * dir.y + dir.z * dir.z);
    const double a[3] = {dir.x / len, dir.y / len, dir.z / len};
    const Vector3& y = Y[static_cast<std::size_t>(k) % Y.size()];
    const double z[3] = {y.x - s0[0], y.y - s0[1], y.z - s0[2]};
    const double eta = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    // Half the caps on the sphere through a point of Y, the other half anywhere.
    const double rho = k % 2 == 0 ? eta : 1.5 * unit(rng);
    const NearestTarget::Cone cone(k % 5 == 0 ? 3.0 * unit(rng) : 0.2 * unit(rng));
    const double tol = 0.01 + 0.1 * unit(rng);
    const double q[3] = {s0[0] + rho * a[0], s0[1] + rho * a[1], s0[2] + rho * a[2]};
    // On one case in three, the box reaches just as far as the point.
    double reach = 0.02 + 0.2 * unit(rng);
    const double h[3] = {0.05 * unit(rng), 0.05 * unit(rng), 0.05 * unit(rng)};
    if (k % 3 == 0) {
      const double d[3] = {y.x - q[0], y.y - q[1], y.z - q[2]};
      double d2 = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double out = std::fabs(d[c]) - h[c];
        if (out > 0.0) d2 += out * out;
      }
      reach = std::sqrt(d2);
    }
    NearestTarget::Offsets offsets{{q[0], q[1], q[2]}, {h[0], h[1], h[2]}, reach};
    if (k % 4 == 1 || k % 4 == 2) {
      // The box's distances from y reaching into [rho - e, rho + e], e up to the cap's tol.
      const double e = tol * unit(rng);
      for (int c = 0; c < 3; ++c) offsets.c[c] = rho * a[c];
      offsets.near2 = (rho + e) * (rho + e);
      offsets.far2 = rho > e ? (rho - e) * (rho - e) : 0.0;
    }
    EXPECT_EQ(target.nearMovedCap(view, a, rho, cone, tol, &offsets),
              target.nearMovedCap(s0, a, rho, cone, tol, &offsets))
        << "case " << k;
    // Both collect the same points, or both find more than the most asked for.
    std::vector<NearestTarget::Seen> fromView, fromTree;
    const std::size_t most = k % 4 == 0 ? 2 : 64;
    const bool allView = target.collectMovedCap(view, a, rho, cone, tol, offsets, fromView, most);
    const bool allTree = target.collectMovedCap(s0, a, rho, cone, tol, offsets, fromTree, most);
    ASSERT_EQ(allView, allTree) << "case " << k;
    if (allView) {
      const auto columns = [](const std::vector<NearestTarget::Seen>& seen) {
        std::vector<std::size_t> j;
        for (const NearestTarget::Seen& s : seen) j.push_back(s.j);
        std::sort(j.begin(), j.end());
        return j;
      };
      EXPECT_EQ(columns(fromView), columns(fromTree)) << "case " << k;
    }
    // Every other query straight along an axis from a point of Y, at the edge of a box about it.
    const double p[3] = {y.x + 0.05 * u(rng), y.y + (k % 2 == 0 ? 0.0 : 0.05 * u(rng)),
                         y.z + (k % 2 == 0 ? 0.0 : 0.05 * u(rng))};
    const double d = std::sqrt(squaredToNearest(Y, p));
    for (double r : {d, 0.5 * d, 0.03}) {
      EXPECT_EQ(target.within(view, p, r, true), target.within(p, r, true)) << "case " << k;
      EXPECT_EQ(target.within(view, p, r, false), target.within(p, r, false)) << "case " << k;
    }
  }
}

}  // namespace
}  // namespace reg::search
