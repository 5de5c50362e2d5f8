// The nested 6-DOF searches, against direct counts and sampled transforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "reg/registration/imp_posefit.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/pose_search.h"
#include "reg/registration/registration.h"
#include "tests/support/capture.h"
#include "tests/support/point_sets.h"

namespace reg::search {
namespace {

using reg::fixture::axisAngleOf;
using reg::fixture::countMatches;
using reg::fixture::Points;
using reg::fixture::randomCloud;
using reg::fixture::randomInBall;
using reg::fixture::rotationDistance;
using Box = TranslationSearchSpaceRegion3DOF;

// fitPose with the given parameters; the transform found goes to result.
int fit(const Points& X, const Points& Y, double th, int lwbnd, Box box, Transform3& result,
        bool lists, bool local, int gap = 0, SearchCounters* counters = nullptr) {
  Options o;
  o.th = th;
  o.lwbnd = lwbnd;
  o.gap = gap;
  o.matchLists = lists;
  o.localRefinement = local;
  const PoseResult r = fitPose(X.matrix(), Y.matrix(), TranslationBox{box.lo, box.hi}, o);
  result = r.transform;
  if (counters != nullptr) *counters = r.counters;
  return r.quality;
}

// The same checks for every search variant the options select: (matchLists, localRefinement).
class PoseSearch : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  static bool lists() { return std::get<0>(GetParam()); }
  static bool local() { return std::get<1>(GetParam()); }
  static int run(const Points& X, const Points& Y, double th, int lwbnd, Box box,
                 Transform3& result, int gap = 0, SearchCounters* counters = nullptr) {
    return fit(X, Y, th, lwbnd, box, result, lists(), local(), gap, counters);
  }
};

// Checks that concern the search proper, without the refinement: the parameter is matchLists.
class PoseSearchUnrefined : public testing::TestWithParam<bool> {
 protected:
  static int run(const Points& X, const Points& Y, double th, int lwbnd, Box box,
                 Transform3& result, int gap = 0, SearchCounters* counters = nullptr) {
    return fit(X, Y, th, lwbnd, box, result, GetParam(), false, gap, counters);
  }
};

int poseQuality(const Points& X, const Points& Y, double th, const Transform3& T) {
  return countMatches(X, Y, th, [&T](const Vector3& p) { return T.apply(p); });
}

// Y = R·(X + c) (+ noise), the first `outliers` points replaced by random ones.
Points movedCopy(std::mt19937& rng, const Points& X, const AxisAngle& R, const Vector3& c,
                 double sigma, int outliers) {
  const Transform3 T = Transform3::fromRotation(R) * Transform3::fromTranslation(c);
  std::normal_distribution<double> noise(0.0, sigma);
  Points Y;
  for (std::size_t i = 0; i < X.size(); ++i) {
    Vector3 q = T.apply(X.at(i));
    if (sigma > 0) q = {q.x + noise(rng), q.y + noise(rng), q.z + noise(rng)};
    if (static_cast<int>(i) < outliers) q = randomInBall(rng, 1.2);
    Y.push(q.x, q.y, q.z);
  }
  return Y;
}

std::vector<std::string> captureLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_P(PoseSearch, RecoversPlantedRigidMotions) {
  std::mt19937 rng(4);
  const Points X = randomCloud(rng, 24, 1.0);
  const AxisAngle R = axisAngleOf({0.3, -0.9, 0.5});
  const Vector3 c{0.21, -0.13, 0.07};
  const Points Y = movedCopy(rng, X, R, c, 0.0, 0);
  const Box box{{-0.4, -0.4, -0.4}, {0.4, 0.4, 0.4}};
  reg::fixture::captureOutput();
  Transform3 T = Transform3::identity();
  const int q = run(X, Y, 0.05, 0, box, T);
  reg::fixture::capturedOutput();
  EXPECT_EQ(q, 24);
  EXPECT_EQ(poseQuality(X, Y, 0.05, T), q);
  // T = [R', R'·c']: the rotation and the translation found are near the truth.
  const Transform3 truth = Transform3::fromRotation(R) * Transform3::fromTranslation(c);
  for (int i : {12, 13, 14}) EXPECT_NEAR(T.m[i], truth.m[i], 0.06);
}

TEST_P(PoseSearch, ZeroSizeBoxGivesRotationThenTranslation) {
  std::mt19937 rng(8);
  const Points X = randomCloud(rng, 20, 1.0);
  const AxisAngle R = axisAngleOf({-1.2, 0.4, 0.8});
  const Vector3 c{0.3, 0.1, -0.2};
  const Points Y = movedCopy(rng, X, R, c, 0.0, 0);
  reg::fixture::captureOutput();
  Transform3 T = Transform3::identity();
  SearchCounters counters;
  const int q = run(X, Y, 0.05, 0, Box{c, c}, T, 0, &counters);
  reg::fixture::capturedOutput();
  EXPECT_EQ(q, 20);
  EXPECT_LE(counters.expanded, 1u);
  // [R, R·c; 0 0 0 1] with the rotation block of T itself.
  const Vector3 Rc{T.m[0] * c.x + T.m[4] * c.y + T.m[8] * c.z,
                   T.m[1] * c.x + T.m[5] * c.y + T.m[9] * c.z,
                   T.m[2] * c.x + T.m[6] * c.y + T.m[10] * c.z};
  if (!local()) {
    EXPECT_NEAR(T.m[12], Rc.x, 1e-12);
    EXPECT_NEAR(T.m[13], Rc.y, 1e-12);
    EXPECT_NEAR(T.m[14], Rc.z, 1e-12);
  }
  EXPECT_EQ(T.m[3], 0.0);
  EXPECT_EQ(T.m[15], 1.0);
}

// With outliers and noise: all four variants agree on the quality, each transform reproduces it,
// and no transform of a large random sample (and of a cloud around the answer) does better.
TEST(PoseSearchVariants, AgreeAndNoSampledTransformBeatsThem) {
  std::mt19937 rng(12);
  const Points X = randomCloud(rng, 16, 1.0);
  const AxisAngle R = axisAngleOf({0.8, 0.8, -0.6});
  const Vector3 c{-0.15, 0.2, 0.1};
  const Points Y = movedCopy(rng, X, R, c, 0.01, 6);
  const double th = 0.08;
  const Box box{{-0.3, -0.3, -0.3}, {0.3, 0.3, 0.3}};
  int q0 = -1;
  Transform3 first;
  for (bool lists : {false, true}) {
    for (bool local : {false, true}) {
      reg::fixture::captureOutput();
      Transform3 T = Transform3::identity();
      const int q = fit(X, Y, th, 0, box, T, lists, local);
      reg::fixture::capturedOutput();
      EXPECT_EQ(poseQuality(X, Y, th, T), q) << "lists " << lists << ", local " << local;
      if (q0 < 0) {
        q0 = q;
        first = T;
      }
      EXPECT_EQ(q, q0) << "lists " << lists << ", local " << local;
    }
  }
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  int best = 0;
  for (int s = 0; s < 20000; ++s) {
    const AxisAngle r = axisAngleOf(randomInBall(rng, kPi));
    const Transform3 T =
        Transform3::fromRotation(r) * Transform3::fromTranslation({u(rng), u(rng), u(rng)});
    best = std::max(best, poseQuality(X, Y, th, T));
  }
  EXPECT_LE(best, q0);
}

// When nothing beats lwbnd the front door returns lwbnd with the identity, and writes nothing once
// the root bound alone is below lwbnd.
TEST_P(PoseSearch, NothingBeatsLwbnd) {
  std::mt19937 rng(1);
  const Points X = randomCloud(rng, 10, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0, 0, 1}), {0.1, 0, 0}, 0.0, 0);
  for (int lwbnd : {10, 25}) {
    reg::fixture::captureOutput();
    Transform3 T;
    EXPECT_EQ(run(X, Y, 0.05, lwbnd, Box{{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}}, T), lwbnd);
    const std::string out = reg::fixture::capturedOutput();
    const Transform3 identity = Transform3::identity();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(T.m[i], identity.m[i]) << "element " << i;
    if (lwbnd == 25) {
      EXPECT_EQ(out, "");  // the root bound (10) cannot beat 25
    }
  }
}

// The two nested searches leave their result as passed when nothing beats lwbnd.
TEST(PoseSearchFunctions, LeaveTheResultAsPassedWhenNothingBeatsLwbnd) {
  std::mt19937 rng(1);
  const Points X = randomCloud(rng, 10, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0, 0, 1}), {0.1, 0, 0}, 0.0, 0);
  const Box box{{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}};
  Transform3 marker = Transform3::identity();
  marker.m[12] = 42;
  for (bool local : {false, true}) {
    for (int lwbnd : {10, 25}) {
      reg::fixture::captureOutput();
      Transform3 plain = marker, listed = marker;
      Box plainBox = box, listedBox = box;  // the searches take the region by reference
      EXPECT_EQ(nestedbnb_search_6dof_mcirc(X.matrix(), Y.matrix(), 0.05, 0, lwbnd, plainBox,
                                            &bnb_rsearch_3dof_mcirc, plain, local),
                lwbnd);
      EXPECT_EQ(nestedbnb_search_6dof_mcirc_ml(X.matrix(), Y.matrix(), 0.05, 0, lwbnd, listedBox,
                                               listed, local),
                lwbnd);
      reg::fixture::capturedOutput();
      EXPECT_EQ(plain.m[12], 42) << "local " << local << ": result must be left as passed";
      EXPECT_EQ(listed.m[12], 42) << "local " << local << ": result must be left as passed";
    }
  }
}

// What the nested searches charge to the call's memory account (the boxes' indexes, their cube
// tables) is released by their end, boxes dropped on the way included: a charge left behind would
// bring a later search of the same call to its memory limit early.
TEST(PoseSearchFunctions, ReleaseWhatTheyChargeToTheAccount) {
  std::mt19937 rng(5);
  const Points X = randomCloud(rng, 14, 1.0);
  const Points Y =
      movedCopy(rng, X, axisAngleOf(randomInBall(rng, kPi)), {0.1, -0.05, 0.15}, 0.01, 5);
  for (bool lists : {false, true}) {
    reg::search::SearchControl control;
    SearchStats stats;
    stats.control = &control;
    Box box{{-0.3, -0.3, -0.3}, {0.3, 0.3, 0.3}};
    Transform3 T = Transform3::identity();
    reg::fixture::captureOutput();
    if (lists) {
      nestedbnb_search_6dof_mcirc_ml(X.matrix(), Y.matrix(), 0.08, 0, 0, box, T, false, &stats);
    } else {
      nestedbnb_search_6dof_mcirc(X.matrix(), Y.matrix(), 0.08, 0, 0, box, &bnb_rsearch_3dof_mcirc,
                                  T, false, &stats);
    }
    reg::fixture::capturedOutput();
    EXPECT_GT(stats.expanded, 1u) << "lists " << lists << ": boxes must have been split";
    EXPECT_EQ(control.held(), 0u) << "lists " << lists;
  }
}

// Boxes whose bound equals the best stay queued until the stop test removes them: a negative gap
// must not keep them splitting forever.
TEST_P(PoseSearchUnrefined, NegativeGapSearchesExactlyAndEnds) {
  std::mt19937 rng(15);
  const Points X = randomCloud(rng, 8, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0.3, 0.2, 0.1}), {0.05, 0, 0.1}, 0.0, 2);
  const Box box{{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}};
  reg::fixture::captureOutput();
  Transform3 a = Transform3::identity(), b = Transform3::identity();
  SearchCounters exact, negative;
  const int q = run(X, Y, 0.05, 0, box, a, 0, &exact);
  EXPECT_EQ(run(X, Y, 0.05, 0, box, b, -5, &negative), q);
  reg::fixture::capturedOutput();
  EXPECT_EQ(negative.expanded, exact.expanded);
}

TEST_P(PoseSearchUnrefined, NegativeLwbndStillFindsTheOptimum) {
  std::mt19937 rng(6);
  const Points X = randomCloud(rng, 12, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0.2, 0.5, 0}), {0.05, 0.1, 0}, 0.0, 3);
  const Box box{{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}};
  reg::fixture::captureOutput();
  Transform3 a = Transform3::identity(), b = Transform3::identity();
  const int q0 = run(X, Y, 0.05, 0, box, a);
  const int qn = run(X, Y, 0.05, -1, box, b);
  reg::fixture::capturedOutput();
  EXPECT_GE(q0, 9);
  EXPECT_EQ(qn, q0);
  EXPECT_EQ(poseQuality(X, Y, 0.05, b), qn);
}

// The lines of one search, in order: every improvement writes "Updating solution", followed with
// the refinement on by "calling local method...", the refinement's own lines and "local method
// qual"; every tenth iteration an "iter" line. Without the refinement none of its lines appear.
TEST_P(PoseSearch, OutputLinesInOrder) {
  std::mt19937 rng(10);
  const Points X = randomCloud(rng, 14, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({1.0, -0.2, 0.3}), {0.2, -0.1, 0.15}, 0.005, 4);
  const Box box{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};
  reg::fixture::captureOutput();
  Transform3 T = Transform3::identity();
  run(X, Y, 0.05, 0, box, T);
  const auto out = captureLines(reg::fixture::capturedOutput());
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(startsWith(out[0], "Updating solution: curbest "));
  int updates = 0, iters = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& line = out[i];
    const bool localLine = startsWith(line, "calling local method...") ||
                           startsWith(line, "local method") || startsWith(line, "local search: ") ||
                           startsWith(line, "curbest = ") ||
                           line.find(":  Final qual = ") != std::string::npos;
    if (!local()) {
      EXPECT_FALSE(localLine) << line;
    }
    if (startsWith(line, "Updating solution: curbest ")) {
      ++updates;
      if (local()) {
        ASSERT_LT(i + 1, out.size());
        EXPECT_EQ(out[i + 1], "calling local method...");
        std::size_t j = i + 2;
        while (j < out.size() && !startsWith(out[j], "local method qual ")) ++j;
        ASSERT_LT(j, out.size()) << "no \"local method qual\" after an update";
        EXPECT_NE(out[j - 1].find(":  Final qual = "), std::string::npos);
      }
    }
    if (startsWith(line, "iter ")) {
      ++iters;
      std::istringstream in(line.substr(5));
      unsigned long long k = 0;
      in >> k;
      EXPECT_EQ(k, 10u * iters) << line;
      EXPECT_NE(line.find(" upbnd "), std::string::npos);
      EXPECT_NE(line.find(" table size "), std::string::npos);
    }
  }
  EXPECT_GE(updates, 1);
}

// Children of a split and the rounds of every rotation search run on the pool: quality, transform,
// counters and every line are the same at 1, 2 and 8 threads. Outliers, noise and a box several
// times the translation make the search split the root and its children; the wider box keeps
// several boxes waiting at once, so that their searches are resumed together.
TEST_P(PoseSearch, SameResultAndLinesAtAnyThreadCount) {
  std::mt19937 rng(31);
  const Points X = randomCloud(rng, 16, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0.7, 0.2, -1.1}), {0.06, -0.04, 0.05}, 0.01, 5);
  struct Run {
    PoseResult result;
    std::vector<std::string> lines;
  };
  for (double h : {0.12, 0.25}) {
    std::vector<Run> runs;
    for (int threads : {1, 2, 8}) {
      RecordingSink sink;
      Options o;
      o.th = 0.05;
      o.matchLists = lists();
      o.localRefinement = local();
      o.threads = threads;
      o.output = &sink;
      runs.push_back({fitPose(X.matrix(), Y.matrix(), {{-h, -h, -h}, {h, h, h}}, o), sink.lines()});
    }
    const Run& one = runs.front();
    EXPECT_GE(one.result.counters.expanded, 9u) << "box " << h;
    ASSERT_FALSE(one.lines.empty());
    EXPECT_TRUE(startsWith(one.lines.front(), "Updating solution: curbest"));
    for (std::size_t k = 1; k < runs.size(); ++k) {
      const Run& r = runs[k];
      EXPECT_EQ(r.result.quality, one.result.quality) << "box " << h;
      for (int i = 0; i < 16; ++i) EXPECT_EQ(r.result.transform.m[i], one.result.transform.m[i]);
      EXPECT_EQ(r.result.counters.expanded, one.result.counters.expanded) << "box " << h;
      EXPECT_EQ(r.result.counters.bounded, one.result.counters.bounded) << "box " << h;
      EXPECT_EQ(r.lines, one.lines) << "box " << h;
    }
  }
}

// Under a memory limit below the peak of the search without one, the nested search's waiting
// boxes let their rotation cubes go and search anew when they come up again, and the search over
// rotations and translations together resolves its best regions depth first: either way the
// search still ends, proven, with the same optimum, and never holds more than the limit. (One
// thread: parallel children grow the account at once. No refinement: its own rotation searches
// can set the peak, and the search must.)
TEST_P(PoseSearchUnrefined, TightMemoryLimitsGiveTheSameOptimum) {
  std::mt19937 rng(31);
  const Points X = randomCloud(rng, 20, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0.7, 0.2, -1.1}), {0.06, -0.04, 0.05}, 0.01, 8);
  const reg::TranslationBox box{{-0.25, -0.25, -0.25}, {0.25, 0.25, 0.25}};
  for (bool nested : {false, true}) {
    Options o;
    o.th = 0.05;
    o.matchLists = GetParam();
    o.nestedSearch = nested;
    o.output = &quietOutput();
    o.threads = 1;
    const PoseResult free = fitPose(X.matrix(), Y.matrix(), box, o);
    ASSERT_EQ(free.status, reg::Status::Optimal);
    o.memoryLimit = free.counters.peakBytes / 5 * 4;
    const PoseResult r = fitPose(X.matrix(), Y.matrix(), box, o);
    EXPECT_EQ(r.status, reg::Status::Optimal) << "nested " << nested;
    EXPECT_EQ(r.quality, free.quality) << "nested " << nested;
    EXPECT_EQ(r.upperBound, free.quality) << "nested " << nested;
    EXPECT_LE(r.counters.peakBytes, o.memoryLimit) << "nested " << nested;
    EXPECT_EQ(countMatches(
                  X, Y, o.th, [&r](const Vector3& x) { return r.transform.apply(x); }, false),
              r.quality);
  }
}

// The nested search warns once for a box flat in x, which it never splits, and leaves its bound
// open (it cannot prove the quality of its centre optimal); the search over rotations and
// translations together divides only the axes with an extent, silently, and proves the optimum.
TEST_P(PoseSearchUnrefined, BoxFlatInXIsNeverSplit) {
  std::mt19937 rng(3);
  const Points X = randomCloud(rng, 10, 1.0);
  const Points Y = movedCopy(rng, X, axisAngleOf({0, 0.4, 0}), {0.0, 0.1, 0.1}, 0.0, 0);
  int quality[2] = {0, 0};
  for (bool nested : {false, true}) {
    Options o;
    o.th = 0.01;
    o.lwbnd = -1;
    o.matchLists = GetParam();
    o.nestedSearch = nested;
    RecordingSink sink;
    o.output = &sink;
    const PoseResult r = fitPose(X.matrix(), Y.matrix(), {{0.0, -0.3, -0.3}, {0.0, 0.3, 0.3}}, o);
    int warnings = 0;
    for (const auto& line : sink.lines()) warnings += line == "warning! ";
    EXPECT_EQ(warnings, nested ? 1 : 0);
    EXPECT_EQ(r.status, nested ? reg::Status::WithinGap : reg::Status::Optimal);
    EXPECT_GT(r.upperBound, nested ? r.quality : r.quality - 1);
    EXPECT_EQ(poseQuality(X, Y, 0.01, r.transform), r.quality);
    // The offset c = R^T·t keeps the box's x.
    const double* m = r.transform.m;
    EXPECT_NEAR(m[0] * m[12] + m[1] * m[13] + m[2] * m[14], 0.0, 1e-12) << "nested " << nested;
    quality[nested ? 1 : 0] = r.quality;
  }
  EXPECT_EQ(quality[0], 10);  // every point: the planted motion has no x offset
  EXPECT_LE(quality[1], quality[0]);
}

// The search over rotations and translations together and the nested search are exact by
// different bounds: on problems with outliers, noise, boxes wide and narrow, flat and offset,
// and a gap, both prove the same optimum (within the gap), and each transform reproduces its
// quality. (The nested search is left out where it takes minutes: on the exact copy it takes
// 200 s and cannot prove its answer.)
TEST(PoseSearchEngines, ProveTheSameOptimum) {
  struct Case {
    const char* name;
    unsigned seed;
    int n, outliers;
    double sigma, th;
    Box box;
    int gap;
    bool nested;  // compared with the nested search
  };
  const Case cases[] = {
      {"exact copy", 1, 10, 0, 0.0, 0.05, {{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}}, 0, false},
      {"noise and outliers", 2, 12, 4, 0.01, 0.08, {{-0.3, -0.3, -0.3}, {0.3, 0.3, 0.3}}, 0, false},
      {"half outliers", 3, 12, 6, 0.005, 0.1, {{-0.4, -0.4, -0.4}, {0.4, 0.4, 0.4}}, 0, true},
      {"offset box", 4, 10, 2, 0.01, 0.06, {{0.0, -0.1, 0.05}, {0.3, 0.2, 0.25}}, 0, true},
      {"flat box", 5, 10, 3, 0.01, 0.07, {{-0.3, 0.1, -0.3}, {0.3, 0.1, 0.3}}, 0, true},
      {"gap", 6, 12, 5, 0.01, 0.08, {{-0.3, -0.3, -0.3}, {0.3, 0.3, 0.3}}, 2, true},
      // Wider than the cloud and off its centre: the search reads its offsets after the
      // rotation about the centroid.
      {"wide offset box", 7, 12, 4, 0.01, 0.08, {{-0.2, -0.9, -0.4}, {1.1, 0.4, 0.9}}, 0, true},
      // Noise about half the threshold: two matched points are often more than th apart from
      // where the motion puts their difference, and a bound that pairs points must allow 2 th.
      {"noise near the threshold",
       8,
       16,
       4,
       0.04,
       0.08,
       {{-0.6, -0.6, -0.6}, {0.6, 0.6, 0.6}},
       0,
       true},
      {"noise near the threshold, more points",
       9,
       24,
       6,
       0.03,
       0.06,
       {{-0.8, -0.8, -0.8}, {0.8, 0.8, 0.8}},
       0,
       true},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    const Points X = randomCloud(rng, c.n, 1.0);
    const Points Y = movedCopy(rng, X, axisAngleOf(randomInBall(rng, kPi)), {0.1, -0.05, 0.15},
                               c.sigma, c.outliers);
    PoseResult r[2];
    for (bool nested : {false, true}) {
      if (nested && !c.nested) {
        r[1] = r[0];
        continue;
      }
      Options o;
      o.th = c.th;
      o.gap = c.gap;
      o.nestedSearch = nested;
      o.output = &quietOutput();
      r[nested] = fitPose(X.matrix(), Y.matrix(), {c.box.lo, c.box.hi}, o);
      EXPECT_EQ(poseQuality(X, Y, c.th, r[nested].transform), r[nested].quality)
          << c.name << ", nested " << nested;
      EXPECT_LE(r[nested].upperBound, r[nested].quality + c.gap) << c.name;
    }
    if (c.outliers == 0 && c.sigma == 0.0) {
      EXPECT_EQ(r[0].quality, c.n) << c.name;
    }
    if (c.gap == 0) {
      EXPECT_EQ(r[0].quality, r[1].quality) << c.name;
      EXPECT_EQ(r[0].status, reg::Status::Optimal) << c.name;
    } else {
      // Each is within the gap of the optimum, so of the other's answer.
      EXPECT_LE(std::abs(r[0].quality - r[1].quality), c.gap) << c.name;
    }
  }
}

// On the way down the search's tree to a transform, every region that holds it is bounded at or
// above its quality, against floors just below that quality, where the bounds stop early and are
// lowered most by the points that never match together. Bunny subsets scaled to a unit diagonal
// with noise and outliers, the box as wide as the cloud (the offsets read about the centroid),
// down to regions whose points have a few points of Y each in reach; the transforms are the
// planted motion and nearby ones of lower quality.
TEST(PoseSearchBounds, NeverBelowTheQualityOfATransformTheRegionHolds) {
  const Points bunny = reg::fixture::loadBunny();
  double lo[3], hi[3];
  const double scale = 1.0 / reg::fixture::boundingBox(bunny, lo, hi);
  struct Case {
    const char* name;
    unsigned seed;
    int n, outliers;
    double sigma, th, halfBox;
  };
  const Case cases[] = {
      {"150 points, 30% outliers", 1, 150, 45, 0.002, 0.01, 0.5},
      {"300 points, 30% outliers", 2, 300, 90, 0.002, 0.01, 0.5},
      {"200 points, 60% outliers, noise near th", 3, 200, 120, 0.005, 0.012, 0.5},
      {"120 points, narrow box", 4, 120, 20, 0.002, 0.02, 0.25},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(c.seed);
    Points X;
    for (int i = 0; i < c.n; ++i) {
      const Vector3 p =
          bunny.at(static_cast<std::size_t>(rng() % static_cast<unsigned>(bunny.size())));
      X.push(p.x * scale, p.y * scale, p.z * scale);
    }
    const Vector3 w = randomInBall(rng, 2.5);
    const Vector3 offset{0.12, -0.1, 0.08};
    const Points Y = movedCopy(rng, X, axisAngleOf(w), offset, c.sigma, c.outliers);
    const Box box{{-c.halfBox, -c.halfBox, -c.halfBox}, {c.halfBox, c.halfBox, c.halfBox}};
    std::normal_distribution<double> nudge(0.0, 1.0);
    for (int t = 0; t < 4; ++t) {
      // The planted motion, then motions a few th away from it.
      const double far = t == 0 ? 0.0 : 1.5 * t * c.th;
      const Vector3 wt{w.x + far * nudge(rng), w.y + far * nudge(rng), w.z + far * nudge(rng)};
      const Vector3 ct{offset.x + far * nudge(rng), offset.y + far * nudge(rng),
                       offset.z + far * nudge(rng)};
      const Transform3 T =
          Transform3::fromRotation(axisAngleOf(wt)) * Transform3::fromTranslation(ct);
      const int q = poseQuality(X, Y, c.th, T);
      for (int floor : {q - 1, q / 2}) {
        const std::vector<detail::BoundOnTheWay> way =
            detail::boundsTowards(X.matrix(), Y.matrix(), c.th, box, wt, ct, floor, 40);
        int deepest = 0;
        for (const detail::BoundOnTheWay& r : way) {
          if (!r.holds) continue;
          deepest = std::max(deepest, r.depth);
          EXPECT_GE(r.upbnd, q) << c.name << ", transform " << t << ", floor " << floor
                                << ", depth " << r.depth;
        }
        EXPECT_EQ(deepest, 40) << c.name << ", transform " << t;
      }
    }
  }
}

// Two points 0.1 apart, both matched by the identity, whose matches are 1.8 th nearer each other
// than they are: a pair that matches together only because the bound allows 2 th between the
// difference of two points and that of their matches. One of them has a cluster of points of Y
// in reach, so that it is the other alone whose matches are listed; four far points, matched
// exactly, make the lever arm long enough for the rotation to be divided with the box.
TEST(PoseSearchBounds, PointsThatMatchTogetherWithNoiseNearTheThreshold) {
  const double th = 0.01;
  for (double d : {0.04, 0.045, 0.05, 0.055}) {
    Points X, Y;
    X.push(-0.05, 0.0, 0.0);
    X.push(0.05, 0.0, 0.0);
    Y.push(-0.05 + 0.9 * th, 0.0, 0.0);
    Y.push(0.05 - 0.9 * th, 0.0, 0.0);
    for (const Vector3& f :
         {Vector3{0, 0.8, 0}, Vector3{0, -0.8, 0}, Vector3{0, 0, 0.8}, Vector3{0, 0, -0.8}}) {
      X.push(f.x, f.y, f.z);
      Y.push(f.x, f.y, f.z);
    }
    // The cluster, beyond the second point along the diagonal.
    for (int k = 0; k < 12; ++k) {
      const double e = 0.001 * ((k % 3) - 1), g = 0.001 * ((k / 3 % 2) * 2 - 1);
      const double along = d / std::sqrt(3.0);
      Y.push(0.05 + along + e, along + g, along - e);
    }
    const Box box{{-0.4, -0.4, -0.4}, {0.4, 0.4, 0.4}};
    const int q = poseQuality(X, Y, th, Transform3::identity());
    ASSERT_EQ(q, 6);
    for (const detail::BoundOnTheWay& r :
         detail::boundsTowards(X.matrix(), Y.matrix(), th, box, {0, 0, 0}, {0, 0, 0}, q - 1, 30)) {
      if (r.holds) {
        EXPECT_GE(r.upbnd, q) << "cluster at " << d << ", depth " << r.depth;
      }
    }
  }
}

std::string variantName(bool lists, bool local) {
  return std::string(lists ? "MatchLists" : "Plain") + (local ? "Local" : "");
}

INSTANTIATE_TEST_SUITE_P(Variants, PoseSearch, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& p) {
                           return variantName(std::get<0>(p.param), std::get<1>(p.param));
                         });
INSTANTIATE_TEST_SUITE_P(Variants, PoseSearchUnrefined, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return variantName(p.param, false);
                         });

}  // namespace
}  // namespace reg::search
