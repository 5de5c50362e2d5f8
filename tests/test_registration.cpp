// The front door: argument checks, results and certificates, the output channel, and the sweeps
// of both variants treating points at the origin alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "reg/core/output.h"
#include "reg/core/parallel.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/registration.h"
#include "reg/registration/registration_detail.h"
#include "tests/support/point_sets.h"

namespace reg {
namespace {

using fixture::Points;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Whether this build runs under the address or thread sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Planted {
  Points X, Y;
  AxisAngle truth{{0.0, 0.6, 0.8}, 1.1};
};

Planted planted(int n, int outliers, unsigned seed = 7) {
  std::mt19937 rng(seed);
  Planted p;
  p.X = fixture::randomCloud(rng, n, 1.0);
  p.Y = fixture::rotatedCopy(rng, p.X, p.truth, 0.0, outliers, 1.0);
  return p;
}

class FitRotation : public testing::TestWithParam<bool> {};

TEST_P(FitRotation, PlantedRotationIsFoundAndCertified) {
  const Planted p = planted(40, 10);
  Options o;
  o.th = 0.02;
  o.matchLists = GetParam();
  o.output = &quietOutput();
  const RotationResult r = fitRotation(p.X.matrix(), p.Y.matrix(), o);
  EXPECT_GE(r.quality, 30);
  EXPECT_EQ(r.quality, fixture::rotationQuality(p.X, p.Y, o.th, r.axisAngle));
  EXPECT_EQ(r.upperBound, r.quality);
  EXPECT_EQ(r.status, Status::Optimal);
  EXPECT_LT(fixture::rotationDistance(r.axisAngle, p.truth), 0.1);
  double R[9];
  rotationMatrix(r.axisAngle, R);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(R[i], r.rotation[i]);
  EXPECT_GT(r.counters.expanded, 0u);
  EXPECT_GE(r.counters.bounded, r.counters.expanded);
  EXPECT_GE(r.counters.seconds, 0.0);
}

// With a gap the certificate is the bound still open: the quality is within gap of it, and the
// status says whether the two met.
TEST_P(FitRotation, GapLeavesAnHonestUpperBound) {
  const Planted p = planted(60, 30);
  Options o;
  o.th = 0.05;
  o.matchLists = GetParam();
  o.output = &quietOutput();
  const int optimum = fitRotation(p.X.matrix(), p.Y.matrix(), o).quality;
  o.gap = 5;
  const RotationResult r = fitRotation(p.X.matrix(), p.Y.matrix(), o);
  EXPECT_GE(r.upperBound, optimum);
  EXPECT_LE(r.upperBound - r.quality, o.gap);
  EXPECT_EQ(r.status == Status::Optimal, r.upperBound == r.quality);
}

// Nothing beats lwbnd: lwbnd comes back with the identity, certified.
TEST_P(FitRotation, NothingBeatsLwbnd) {
  const Planted p = planted(20, 0);
  Options o;
  o.th = 0.02;
  o.lwbnd = 20;
  o.matchLists = GetParam();
  o.output = &quietOutput();
  const RotationResult r = fitRotation(p.X.matrix(), p.Y.matrix(), o);
  EXPECT_EQ(r.quality, 20);
  EXPECT_EQ(r.upperBound, 20);
  EXPECT_EQ(r.axisAngle.angle, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Variants, FitRotation, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "MatchLists" : "Plain";
                         });

class FitPose : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(FitPose, PlantedMotionIsFoundAndCertified) {
  Planted p = planted(12, 2, 3);
  const Vector3 c{0.1, -0.05, 0.08};
  double R[9];
  rotationMatrix(p.truth, R);
  for (std::size_t i = 0; i < p.Y.size(); ++i) {  // Y = R (X + c)
    const Vector3 x = p.X.at(i);
    if (i < 2) continue;  // the outliers stay
    p.Y.set(i, fixture::rotate(R, {x.x + c.x, x.y + c.y, x.z + c.z}));
  }
  Options o;
  o.th = 0.03;
  o.matchLists = std::get<0>(GetParam());
  o.localRefinement = std::get<1>(GetParam());
  RecordingSink lines;
  o.output = &lines;
  const PoseResult r =
      fitPose(p.X.matrix(), p.Y.matrix(), {{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}}, o);
  EXPECT_GE(r.quality, 10);
  EXPECT_EQ(r.upperBound, r.quality);
  EXPECT_EQ(r.status, Status::Optimal);
  const int recount = fixture::countMatches(
      p.X, p.Y, o.th, [&r](const Vector3& x) { return r.transform.apply(x); }, false);
  EXPECT_EQ(recount, r.quality);
  ASSERT_FALSE(lines.lines().empty());
  EXPECT_EQ(lines.lines().front().rfind("Updating solution: curbest ", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, FitPose, testing::Combine(testing::Bool(), testing::Bool()));

// Arguments no search can resolve are refused before anything runs, with a message that names
// them; nothing is written.
// The rotation searches expand several cubes per round on as many threads as allowed: quality,
// rotation (to the bit), counters and lines must not depend on the thread count, and the quality
// must be that of the classic one-state-at-a-time loop. Bunny subsets with outliers, small enough
// for the sanitizer builds. (These searches write few lines;
// BestFirstSearch.ThreadCountChangesNothing in test_search.cpp checks the order of lines written by
// every bound.)
TEST(FitRotationThreads, SameAnswerAndLinesForAnyThreadCount) {
  struct Case {
    const char* name;
    int n, outliers;
    double th;
    int gap;
  };
  const Points bunny = fixture::loadBunny();
  for (const Case& c :
       {Case{"bunny 120, 30%", 120, 36, 0.15, 0}, Case{"bunny 200, 60%", 200, 120, 0.15, 0},
        Case{"bunny 150, 50%, gap 3", 150, 75, 0.2, 3}}) {
    std::mt19937 rng(static_cast<unsigned>(c.n));
    Points X;
    for (int i = 0; i < c.n; ++i) {
      const Vector3 p = bunny.at(static_cast<std::size_t>(i) * 7 % bunny.size());
      X.push(p.x, p.y, p.z);
    }
    const Points Y =
        fixture::rotatedCopy(rng, X, AxisAngle{{0.0, 0.6, 0.8}, 2.0}, 0.02, c.outliers, 8.0);
    for (bool lists : {false, true}) {
      const std::string name = std::string(c.name) + (lists ? " ml" : " plain");
      Options o;
      o.th = c.th;
      o.gap = c.gap;
      o.matchLists = lists;
      RotationResult first;
      std::string firstLines;
      for (int threads : {1, 2, 16}) {
        RecordingSink sink;
        o.output = &sink;
        o.threads = threads;
        const RotationResult r = fitRotation(X.matrix(), Y.matrix(), o);
        if (threads == 1) {
          first = r;
          firstLines = sink.text();
          // The quality of the classic loop.
          o.output = &quietOutput();
          AxisAngle classic;
          const int q = lists
                            ? search::bnb_rsearch_3dof_mcirc_ml(X.matrix(), Y.matrix(), o.th, o.gap,
                                                                0, search::bucketHint(c.n), classic)
                            : search::bnb_rsearch_3dof_mcirc(X.matrix(), Y.matrix(), o.th, o.gap, 0,
                                                             search::bucketHint(c.n), classic);
          if (c.gap == 0) {
            EXPECT_EQ(r.quality, q) << name;
          } else {
            EXPECT_LE(r.upperBound - r.quality, c.gap) << name;
          }
          EXPECT_EQ(r.quality, fixture::rotationQuality(X, Y, o.th, r.axisAngle)) << name;
          continue;
        }
        const std::string at = name + " threads " + std::to_string(threads);
        EXPECT_EQ(r.quality, first.quality) << at;
        EXPECT_EQ(r.upperBound, first.upperBound) << at;
        EXPECT_EQ(r.status, first.status) << at;
        EXPECT_EQ(std::memcmp(r.rotation, first.rotation, sizeof r.rotation), 0) << at;
        EXPECT_EQ(std::memcmp(&r.axisAngle, &first.axisAngle, sizeof r.axisAngle), 0) << at;
        EXPECT_EQ(r.counters.expanded, first.counters.expanded) << at;
        EXPECT_EQ(r.counters.bounded, first.counters.bounded) << at;
        EXPECT_EQ(sink.text(), firstLines) << at;
      }
    }
  }
}

TEST(FrontDoor, RefusesWhatNoSearchCanResolve) {
  const Planted p = planted(6, 0);
  std::vector<double> bad = {0, 0, 0, 1, kNaN, 1};
  const Matrix3X badPoints(bad.data(), 2);
  const TranslationBox unit{{-1, -1, -1}, {1, 1, 1}};
  struct Case {
    const char* name;
    double th;
    bool badX, badY;
    TranslationBox box;
    const char* message;
  };
  const Case cases[] = {
      {"zero th", 0.0, false, false, unit, "th must be a positive finite number."},
      {"negative th", -0.1, false, false, unit, "th must be a positive finite number."},
      {"NaN th", kNaN, false, false, unit, "th must be a positive finite number."},
      {"infinite th", kInf, false, false, unit, "th must be a positive finite number."},
      {"NaN in X", 0.1, true, false, unit, "The coordinates of X must be finite."},
      {"NaN in Y", 0.1, false, true, unit, "The coordinates of Y must be finite."},
      {"infinite box",
       0.1,
       false,
       false,
       {{-1, -1, -1}, {1, kInf, 1}},
       "The translation box must be finite."},
  };
  for (const Case& c : cases) {
    Options o;
    o.th = c.th;
    RecordingSink lines;
    o.output = &lines;
    const Matrix3X X = c.badX ? badPoints : p.X.matrix();
    const Matrix3X Y = c.badY ? badPoints : p.Y.matrix();
    const bool boxOnly = std::string(c.message).find("box") != std::string::npos;
    if (!boxOnly) {
      try {
        fitRotation(X, Y, o);
        ADD_FAILURE() << c.name << ": fitRotation accepted it";
      } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
    try {
      fitPose(X, Y, c.box, o);
      ADD_FAILURE() << c.name << ": fitPose accepted it";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_TRUE(lines.text().empty()) << c.name;
  }
}

// Progress lines go to the sink of the call and nowhere else; a quiet call writes nothing, and the
// caller's own sink is back in place afterwards.
TEST(FrontDoor, LinesGoToTheChosenSink) {
  const Planted p = planted(10, 0);
  RecordingSink outer;
  const out::Scope scope(outer);
  Options o;
  o.th = 0.02;
  o.output = &quietOutput();
  fitPose(p.X.matrix(), p.Y.matrix(), {{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}}, o);
  EXPECT_TRUE(outer.text().empty());
  o.output = nullptr;  // the caller's current sink
  fitPose(p.X.matrix(), p.Y.matrix(), {{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}}, o);
  EXPECT_NE(outer.text().find("Updating solution: curbest "), std::string::npos);
  out::Line() << "after";
  EXPECT_EQ(outer.lines().back(), "after");
}

// A point of Y a hair from the origin matches by norm alone in both sweeps, so the plain and the
// match-list searches agree on every such set (they once used different origin tolerances).
TEST(FrontDoor, BothVariantsTreatPointsNearTheOriginAlike) {
  for (double tiny : {0.0, 1e-300, 1e-15, 5e-13, 1e-12, 2e-12, 1e-9}) {
    std::vector<double> xs = {0.05, 0, 0, 0, 0.0499, 0, 1, 0, 0, 0, 2, 0};
    std::vector<double> ys = {tiny, 0, 0, 0, 0, 1, 0, 2.2, 0};
    Options o;
    o.th = 0.05;
    o.output = &quietOutput();
    o.matchLists = false;
    const int plain = fitRotation({xs.data(), 4}, {ys.data(), 3}, o).quality;
    o.matchLists = true;
    const int lists = fitRotation({xs.data(), 4}, {ys.data(), 3}, o).quality;
    EXPECT_EQ(plain, lists) << "|y| = " << tiny;
  }
}

// ---- Budgets and cancellation ----------------------------------------------------------------

// Problems no search finishes within seconds: X random, Y holding a rotated (or moved) copy of
// its first `planted` points and random points besides, so that the optimum is at least
// `planted`.
struct Hard {
  Points X, Y;
  int planted;
  bool pose;
};

Hard hardProblem(bool pose) {
  std::mt19937 rng(pose ? 31 : 32);
  const int n = pose ? 30 : 400;
  const int planted = pose ? 6 : 40;
  Hard h{fixture::randomCloud(rng, n, 1.0), fixture::randomCloud(rng, n, 1.0), planted, pose};
  const AxisAngle truth{{0.0, 0.6, 0.8}, 1.1};
  double R[9];
  rotationMatrix(truth, R);
  for (int i = 0; i < planted; ++i) {
    const Vector3 x = h.X.at(static_cast<std::size_t>(i));
    h.Y.set(static_cast<std::size_t>(i), fixture::rotate(R, {x.x + 0.1, x.y, x.z}));
  }
  if (!pose) {
    for (int i = 0; i < planted; ++i) {
      h.Y.set(static_cast<std::size_t>(i), fixture::rotate(R, h.X.at(static_cast<std::size_t>(i))));
    }
  }
  return h;
}

const TranslationBox kHardBox{{-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5}};

struct Outcome {
  int quality, upperBound, recount;
  Status status;
  SearchCounters counters;
};

Outcome solve(const Hard& h, const Options& o) {
  if (h.pose) {
    const PoseResult r = fitPose(h.X.matrix(), h.Y.matrix(), kHardBox, o);
    // The 6-DOF searches count strictly closer points.
    const int recount = fixture::countMatches(
        h.X, h.Y, o.th, [&r](const Vector3& x) { return r.transform.apply(x); }, false);
    return {r.quality, r.upperBound, recount, r.status, r.counters};
  }
  const RotationResult r = fitRotation(h.X.matrix(), h.Y.matrix(), o);
  return {r.quality, r.upperBound, fixture::rotationQuality(h.X, h.Y, o.th, r.axisAngle), r.status,
          r.counters};
}

enum class Budget { Time, Memory, CancelFlag };

struct BudgetCase {
  const char* name;
  bool pose, matchLists;
  Budget budget;
  double limit;         // seconds, or bytes
  bool nested = false;  // 6-DOF: the nested search
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << c.name;
}

class Budgets : public testing::TestWithParam<BudgetCase> {};

// A budget ends the search within a tenth of its limit, with a quality its transform reaches and
// an upper bound still open that no transform beats (at least the planted quality): the stop of an
// inner rotation search ends the 6-DOF search too and is never taken for a bound. The 6-DOF
// search over rotations and translations together is not stopped by a memory limit: it resolves
// its regions depth first and never holds more, until the time limit here stops it.
TEST_P(Budgets, StopWithinATenthWithTheBestAndAnOpenBound) {
  const BudgetCase& c = GetParam();
  const Hard h = hardProblem(c.pose);
  Options o;
  o.th = 0.1;
  o.matchLists = c.matchLists;
  o.nestedSearch = c.nested;
  o.output = &quietOutput();
  const bool slowed = c.pose && !c.nested && c.budget == Budget::Memory;
  if (slowed) o.timeLimit = 1.0;
  std::atomic<bool> cancel{false};
  std::thread canceller;
  if (c.budget == Budget::Time) o.timeLimit = c.limit;
  if (c.budget == Budget::Memory) {
    o.memoryLimit = static_cast<std::size_t>(c.limit);
    o.threads = 1;  // on several, parallel children grow the account at once
  }
  if (c.budget == Budget::CancelFlag) {
    o.cancel = &cancel;
    canceller = std::thread([&cancel, &c] {
      std::this_thread::sleep_for(std::chrono::duration<double>(c.limit));
      cancel = true;
    });
  }
  const Outcome r = solve(h, o);
  if (canceller.joinable()) canceller.join();

  const Status expected = c.budget == Budget::Time || slowed ? Status::TimeLimit
                          : c.budget == Budget::Memory       ? Status::MemoryLimit
                                                             : Status::Cancelled;
  EXPECT_EQ(r.status, expected) << toString(r.status);
  // A stop before anything beat lwbnd (on a slow machine, even inside the sweep) returns lwbnd
  // with the identity, not a measured transform.
  if (r.quality > o.lwbnd) {
    EXPECT_EQ(r.recount, r.quality);
  }
  EXPECT_GE(r.upperBound, h.planted);
  EXPECT_GT(r.upperBound, r.quality);
  EXPECT_LE(r.upperBound, static_cast<int>(h.X.size()));
  if (slowed) {
    EXPECT_LE(static_cast<double>(r.counters.peakBytes), c.limit);
  } else if (c.budget == Budget::Memory) {
    EXPECT_GT(static_cast<double>(r.counters.peakBytes), c.limit);
    EXPECT_LT(static_cast<double>(r.counters.peakBytes), 1.1 * c.limit);
  } else {
    if (c.budget == Budget::Time) {
      // A search stops early enough to release what it holds by the deadline (within a tenth,
      // a quarter under the sanitizers, whose rounds between two looks at the clock are slower).
      EXPECT_GE(r.counters.seconds, 0.9 * c.limit);
      EXPECT_LT(r.counters.seconds, (kSanitized ? 1.25 : 1.1) * c.limit);
    } else {
      // A cancellation ends the search within half a second, the promise to an interrupted user
      // (the canceller's clock starts a little before the search's).
      EXPECT_LT(r.counters.seconds, c.limit + 0.5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Searches, Budgets,
    testing::Values(BudgetCase{"RotationTime", false, false, Budget::Time, 1.0},
                    BudgetCase{"RotationListsTime", false, true, Budget::Time, 1.0},
                    BudgetCase{"RotationMemory", false, false, Budget::Memory, 24e6},
                    BudgetCase{"RotationListsMemory", false, true, Budget::Memory, 24e6},
                    BudgetCase{"RotationCancel", false, true, Budget::CancelFlag, 0.5},
                    BudgetCase{"PoseTime", true, false, Budget::Time, 1.0},
                    BudgetCase{"PoseListsTime", true, true, Budget::Time, 1.0},
                    BudgetCase{"PoseMemory", true, false, Budget::Memory, 5e5},
                    BudgetCase{"PoseNestedMemory", true, false, Budget::Memory, 5e5, true},
                    BudgetCase{"PoseNestedListsMemory", true, true, Budget::Memory, 5e5, true},
                    BudgetCase{"PoseCancel", true, false, Budget::CancelFlag, 0.5}),
    [](const testing::TestParamInfo<BudgetCase>& param) { return param.param.name; });

// Indexing a large set takes seconds and answers to the limits too; a sweep cut short proves
// nothing, so every point stays possible.
TEST(FrontDoor, LimitStopsTheIndexSweep) {
  std::mt19937 rng(33);
  const Points X = fixture::randomCloud(rng, 12000, 1.0);
  const Points Y = fixture::randomCloud(rng, 12000, 1.0);
  for (bool lists : {false, true}) {
    Options o;
    o.th = 0.05;
    o.matchLists = lists;
    o.timeLimit = 0.5;
    o.output = &quietOutput();
    const RotationResult r = fitRotation(X.matrix(), Y.matrix(), o);
    EXPECT_EQ(r.status, Status::TimeLimit);
    EXPECT_EQ(r.quality, 0);
    EXPECT_EQ(r.upperBound, 12000);
    EXPECT_EQ(r.axisAngle.angle, 0.0);
    // The deadline is seen within eight points of Y, but releasing the partial index adds a few
    // percent of the time spent building it (a quarter under the sanitizers), and more on a
    // machine busy with the other suites (0.78 s seen, the suites running twelve at a time). The
    // whole sweep takes far longer (no stop within 28 s), so the bound still catches a missed
    // deadline.
    EXPECT_LT(r.counters.seconds, 3.0 * o.timeLimit);
  }
}

// The interrupt callback stops the search like the flag, polled from the calling thread.
TEST(FrontDoor, InterruptCallbackCancels) {
  const Hard h = hardProblem(true);
  Options o;
  o.th = 0.1;
  o.output = &quietOutput();
  const auto start = std::chrono::steady_clock::now();
  o.interrupted = [start] {
    return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
  };
  const Outcome r = solve(h, o);
  EXPECT_EQ(r.status, Status::Cancelled);
  EXPECT_EQ(r.recount, r.quality);
  EXPECT_GE(r.upperBound, h.planted);
  EXPECT_LT(r.counters.seconds, 0.5);
}

// With verbose on, the outermost loop writes a progress line every few seconds with the elapsed
// time, the states, the best quality and the highest open bound.
TEST(FrontDoor, VerboseWritesProgressLines) {
  const Hard h = hardProblem(false);
  Options o;
  o.th = 0.1;
  o.timeLimit = 4.5;
  o.verbose = true;
  RecordingSink lines;
  o.output = &lines;
  const Outcome r = solve(h, o);
  int progress = 0;
  for (const std::string& line : lines.lines()) {
    if (line.rfind("progress: ", 0) != 0) continue;
    ++progress;
    EXPECT_NE(line.find(" s, "), std::string::npos) << line;
    EXPECT_NE(line.find(" states, best "), std::string::npos) << line;
    EXPECT_NE(line.find(", open bound "), std::string::npos) << line;
  }
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(r.status, Status::TimeLimit);
}

// An index that cannot fit is refused before anything is allocated, with its estimate.
TEST(FrontDoor, RefusesAnIndexBeyondTheMemoryLimit) {
  const Hard h = hardProblem(false);
  Options o;
  o.th = 0.5;
  o.memoryLimit = 1 << 20;
  RecordingSink lines;
  o.output = &lines;
  // The 6-DOF search over rotations and translations together builds no rotation index; the
  // nested one does.
  o.nestedSearch = true;
  for (bool pose : {false, true}) {
    try {
      if (pose) {
        fitPose(h.X.matrix(), h.Y.matrix(), kHardBox, o);
      } else {
        fitRotation(h.X.matrix(), h.Y.matrix(), o);
      }
      ADD_FAILURE() << (pose ? "fitPose" : "fitRotation") << " accepted it";
    } catch (const MemoryLimitExceeded& e) {
      const std::string m = e.what();
      EXPECT_EQ(m.rfind("The rotation index would need about ", 0), 0u) << m;
      EXPECT_NE(m.find("of 400 points with "), std::string::npos) << m;
      EXPECT_NE(m.find("memory limit of 1 MB"), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(lines.text().empty());
}

// The resolution limit of th, found by planting exact matches in unit-size sets (see
// kMinRelativeThreshold): above it every planted match is found, below it th is refused before
// any search, in both front doors, whatever the scale of the points.
TEST(FrontDoor, ThresholdsAtTheResolutionLimit) {
  struct Case {
    const char* name;
    double relative;  // th over the largest point norm
    bool accepted;
  };
  const Case cases[] = {{"1e-6", 1e-6, true},
                        {"at the limit", 1.01 * kMinRelativeThreshold, true},
                        {"just below", 0.99 * kMinRelativeThreshold, false},
                        {"1e-12", 1e-12, false}};
  for (double scale : {1.0, 1e4}) {
    std::mt19937 rng(41);
    Points X = fixture::randomCloud(rng, 15, scale);
    const AxisAngle truth{{0.0, 0.6, 0.8}, 1.1};
    const Points Y = fixture::rotatedCopy(rng, X, truth, 0.0, 0, scale);
    double extent = 0;
    for (std::size_t i = 0; i < X.size(); ++i) {
      const Vector3 x = X.at(i);
      extent = std::max(extent, std::sqrt(x.x * x.x + x.y * x.y + x.z * x.z));
    }
    for (const Case& c : cases) {
      for (bool lists : {false, true}) {
        Options o;
        o.th = c.relative * extent;
        o.matchLists = lists;
        o.timeLimit = 20;  // a stall shows as a status, not as a hung test
        o.output = &quietOutput();
        try {
          const RotationResult r = fitRotation(X.matrix(), Y.matrix(), o);
          EXPECT_TRUE(c.accepted) << c.name << " scale " << scale;
          EXPECT_EQ(r.quality, 15) << c.name << " scale " << scale;
          EXPECT_EQ(r.status, Status::Optimal) << c.name << " scale " << scale;
        } catch (const InvalidArgument& e) {
          EXPECT_FALSE(c.accepted) << c.name << " scale " << scale << ": " << e.what();
          EXPECT_NE(std::string(e.what()).find("below the resolution of the search"),
                    std::string::npos);
        }
      }
    }
  }
  // A 6-DOF search sees X moved by the corners of the box: a far box raises the extent.
  std::mt19937 rng(42);
  const Points X = fixture::randomCloud(rng, 8, 1.0);
  Options o;
  o.th = 1e-5;
  o.output = &quietOutput();
  EXPECT_THROW(fitPose(X.matrix(), X.matrix(), {{-1e3, -1e3, -1e3}, {1e3, 1e3, 1e3}}, o),
               InvalidArgument);
  EXPECT_NO_THROW(fitPose(X.matrix(), X.matrix(), {{0, 0, 0}, {0, 0, 0}}, o));
}

// The same problem at every power of ten from 1e-150 to 1e150 (and beyond, for rotations) has the
// same answer: the rotation search runs at unit scale, so no tolerance inside it is absolute. (At
// 1e-13 it once gave the identity with quality 40 for a set it matched nowhere.) A 6-DOF search
// either answers the same or says that doubles cannot hold the problem at that scale.
TEST(FrontDoor, EveryScaleGivesTheSameAnswer) {
  const Planted p = planted(40, 0, 13);
  Planted pose = planted(10, 0, 14);
  const Vector3 c{0.1, -0.05, 0.08};
  double R[9];
  rotationMatrix(pose.truth, R);
  for (std::size_t i = 0; i < pose.Y.size(); ++i) {
    const Vector3 x = pose.X.at(i);
    pose.Y.set(i, fixture::rotate(R, {x.x + c.x, x.y + c.y, x.z + c.z}));
  }
  const auto scaled = [](const Points& P, double s) {
    Points out;
    for (std::size_t i = 0; i < P.size(); ++i) {
      const Vector3 x = P.at(i);
      out.push(x.x * s, x.y * s, x.z * s);
    }
    return out;
  };
  std::vector<int> exponents;
  for (int e = -150; e <= 150; ++e) exponents.push_back(e);
  for (int e : {-300, -250, -200, 200, 250, 300}) exponents.push_back(e);
  int poseAnswers = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kPoseStep = 10;  // the 6-DOF searches are slow under the sanitizers
#else
  constexpr int kPoseStep = 1;
#endif
  for (int e : exponents) {
    const double s = std::pow(10.0, e);
    const Points X = scaled(p.X, s), Y = scaled(p.Y, s);
    for (bool lists : {false, true}) {
      Options o;
      o.th = 0.02 * s;
      o.matchLists = lists;
      o.output = &quietOutput();
      const RotationResult r = fitRotation(X.matrix(), Y.matrix(), o);
      EXPECT_EQ(r.quality, 40) << "1e" << e << (lists ? " lists" : "");
      EXPECT_EQ(r.status, Status::Optimal) << "1e" << e;
      EXPECT_EQ(fixture::rotationQuality(X, Y, o.th, r.axisAngle), r.quality) << "1e" << e;
      EXPECT_LT(fixture::rotationDistance(r.axisAngle, p.truth), 0.05) << "1e" << e;
    }
    if (e < -150 || e > 150 || e % kPoseStep != 0) continue;
    const Points PX = scaled(pose.X, s), PY = scaled(pose.Y, s);
    Options o;
    o.th = 0.03 * s;
    o.output = &quietOutput();
    o.timeLimit = 20;  // a stall shows as a status, not as a hung test
    const double b = 0.2 * s;
    try {
      const PoseResult r = fitPose(PX.matrix(), PY.matrix(), {{-b, -b, -b}, {b, b, b}}, o);
      ++poseAnswers;
      EXPECT_EQ(r.quality, 10) << "pose 1e" << e;
      EXPECT_EQ(r.status, Status::Optimal) << "pose 1e" << e;
      const int recount = fixture::countMatches(
          PX, PY, o.th, [&r](const Vector3& x) { return r.transform.apply(x); }, false);
      EXPECT_EQ(recount, r.quality) << "pose 1e" << e;
    } catch (const InvalidArgument& error) {
      EXPECT_NE(std::string(error.what()).find("double precision"), std::string::npos)
          << "pose 1e" << e << ": " << error.what();
      EXPECT_TRUE(e < -6 || e > 100) << "pose 1e" << e << " refused: " << error.what();
    }
  }
  EXPECT_GT(poseAnswers, 100 / kPoseStep);
  // Coordinates whose squared distances overflow are searched at unit scale too.
  const Points huge = scaled(pose.X, 1e154);
  Options o;
  o.th = 3e152;
  o.output = &quietOutput();
  const PoseResult r = fitPose(huge.matrix(), huge.matrix(), {{0, 0, 0}, {0, 0, 0}}, o);
  EXPECT_EQ(r.quality, 10);
  EXPECT_EQ(r.status, Status::Optimal);
}

// Thread counts: a maximum named in the refusal, the threads beyond the hardware's ended once the
// call returns, and the same answer throughout.
TEST(FrontDoor, ThreadCounts) {
  const Planted p = planted(30, 5, 21);
  struct Case {
    const char* name;
    int threads;
    bool accepted;
  };
  const Case cases[] = {{"one", 1, true},
                        {"above the hardware", 2 * parallel::hardwareThreads() + 3, true},
                        {"the maximum", kMaxThreads, true},
                        {"one above the maximum", kMaxThreads + 1, false},
                        {"a million", 1000000, false}};
  for (const Case& c : cases) {
    for (bool pose : {false, true}) {
      Options o;
      o.th = 0.05;
      o.threads = c.threads;
      o.output = &quietOutput();
      try {
        const int q = pose ? fitPose(p.X.matrix(), p.Y.matrix(), {{0, 0, 0}, {0, 0, 0}}, o).quality
                           : fitRotation(p.X.matrix(), p.Y.matrix(), o).quality;
        EXPECT_TRUE(c.accepted) << c.name;
        EXPECT_EQ(q, 25) << c.name;
        EXPECT_LE(parallel::poolThreads(), parallel::hardwareThreads() - 1) << c.name;
      } catch (const InvalidArgument& e) {
        EXPECT_FALSE(c.accepted) << c.name;
        EXPECT_EQ(std::string(e.what()), "threads = " + std::to_string(c.threads) +
                                             " is above the maximum of 256 threads.")
            << c.name;
      }
    }
  }
}

// Not under the sanitizers, whose shadow memory needs terabytes of address space.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address space mapped now, in bytes.
unsigned long long mappedBytes() {
  std::ifstream in("/proc/self/statm");
  unsigned long long pages = 0;
  in >> pages;
  return pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process under an address-space limit of what is mapped now plus
// `headroom`; the child exits 0 when `body` returns true.
void underAddressLimit(unsigned long long headroom, const std::function<bool()>& body) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = mappedBytes() + headroom;
        setrlimit(RLIMIT_AS, &limit);
        // _Exit: the BLAS library's threads, started under the limit, may not end at exit.
        std::_Exit(body() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Under ulimit -v the default memory limit is half of the room left, not half of the physical
// memory; a search whose allocations fail all the same (here with a memory limit far above the
// room) ends with status MemoryLimit instead of an exception; a thread the system cannot start is
// refused as such, and the threads started for it are ended again.
TEST(FrontDoor, RealMemoryLimits) {
  constexpr unsigned long long room = 600ull << 20;
  underAddressLimit(room, [] {
    const std::size_t limit = detail::defaultMemoryLimit(1);
    // The room is measured again inside the call: what the process maps meanwhile moves it a
    // little.
    if (!(limit <= room / 2 + (16u << 20) && limit > room / 8)) {
      std::fprintf(stderr, "default limit %zu for a room of %llu\n", limit, room);
      return false;
    }
    return true;
  });
  underAddressLimit(room, [] {
    // Most pairs of points are norm-compatible: an index of more than 1 GB.
    std::mt19937 rng(5);
    const Points X = fixture::randomCloud(rng, 6000, 1.0);
    Options o;
    o.th = 0.5;
    o.threads = 1;
    o.memoryLimit = std::size_t{64} << 30;
    o.output = &quietOutput();
    const RotationResult r = fitRotation(X.matrix(), X.matrix(), o);
    std::fprintf(stderr, "status %s, quality %d, bound %d\n", toString(r.status), r.quality,
                 r.upperBound);
    return r.status == Status::MemoryLimit && r.upperBound == 6000;
  });
  underAddressLimit(room, [] {
    const int before = parallel::poolThreads();
    try {
      parallel::startThreads(kMaxThreads);  // 255 stacks of 8 MB do not fit
      std::fprintf(stderr, "256 threads started in 600 MB\n");
      return false;
    } catch (const parallel::ThreadStartError& e) {
      const std::string m = e.what();
      if (m.rfind("Could not start the search threads: 256 asked for, only ", 0) != 0) {
        std::fprintf(stderr, "%s\n", m.c_str());
        return false;
      }
    }
    if (parallel::poolThreads() != before) return false;
    const Planted p = planted(20, 0, 3);
    Options o;
    o.th = 0.05;
    o.threads = 2;
    o.output = &quietOutput();
    return fitRotation(p.X.matrix(), p.Y.matrix(), o).quality == 20;
  });
}
#endif

}  // namespace
}  // namespace reg
