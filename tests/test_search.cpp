// The state table and the two best-first loops, against small evaluators whose optimum is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reg/search/bnb_search.h"
#include "reg/search/control.h"
#include "reg/search/state_priority_hashtable.h"
#include "tests/support/capture.h"

namespace reg::search {
namespace {

// ---- A one-dimensional search space for the tests -----------------------------------------------

// An interval [lo, hi]; split halves it until it is shorter than 1/1024. Counts live instances so
// that the tests can see every region released.
struct Interval {
  double lo, hi;
  static std::atomic<int> live;  // copies happen on pool threads too
  Interval(double l, double h) : lo(l), hi(h) { ++live; }
  Interval(const Interval& o) : lo(o.lo), hi(o.hi) { ++live; }
  Interval& operator=(const Interval&) = default;
  ~Interval() { --live; }
  double centre() const { return 0.5 * (lo + hi); }
};
std::atomic<int> Interval::live{0};

int split(Interval region, Interval** children) {
  if (region.hi - region.lo < 1.0 / 1024) return 0;
  const double m = region.centre();
  children[0] = new Interval(region.lo, m);
  children[1] = new Interval(m, region.hi);
  return 2;
}

std::ostream& operator<<(std::ostream& os, const Interval& r) {
  return os << "[" << r.lo << ", " << r.hi << "]";
}

// Quality of x: how many of a set of closed intervals contain it. The upper bound of a region
// counts the intervals that meet it, the lower bound those containing its centre; entries are
// intervals.
class CoverEvaluator : public DataIndexation<Interval> {
 public:
  explicit CoverEvaluator(std::vector<std::pair<double, double>> covers)
      : covers_(std::move(covers)) {}

  int evalUpperBound(Interval r, int) const override {
    int c = 0;
    for (const auto& cv : covers_) c += meets(cv, r);
    return c;
  }
  int evalUpperBound(Interval r, int, const int* list, int count,
                     std::vector<bool>& mask) const override {
    checkList(r, list, count, /*parent=*/true);
    int c = 0;
    for (int p = 0; p < count; ++p) {
      mask[p] = meets(covers_[list[p]], r);
      c += mask[p];
    }
    return c;
  }
  int evalLowerBound(Interval r) const override {
    int c = 0;
    for (const auto& cv : covers_) c += contains(cv, r.centre());
    return c;
  }
  int evalLowerBound(Interval r, const int* list, int count) const override {
    checkList(r, list, count, /*parent=*/false);
    int c = 0;
    for (int p = 0; p < count; ++p) c += contains(covers_[list[p]], r.centre());
    return c;
  }
  int evalLowerBound(Interval r, const int* list, int count,
                     std::vector<bool>& mask) const override {
    int c = 0;
    for (int p = 0; p < count; ++p) {
      mask[p] = contains(covers_[list[p]], r.centre());
      c += mask[p];
    }
    return c;
  }
  int sweep() override { return static_cast<int>(covers_.size()); }
  int size() const override { return static_cast<int>(covers_.size()); }

  // Brute force: the best count is reached at some interval's left end.
  int optimum() const {
    int best = 0;
    for (const auto& cv : covers_) {
      int c = 0;
      for (const auto& other : covers_) c += contains(other, cv.first);
      best = std::max(best, c);
    }
    return best;
  }
  int qualityAt(double x) const {
    int c = 0;
    for (const auto& cv : covers_) c += contains(cv, x);
    return c;
  }

  mutable int listFaults = 0;  // lists that lost a live entry or carried a dead one

 private:
  static bool meets(const std::pair<double, double>& cv, const Interval& r) {
    return cv.first <= r.hi && r.lo <= cv.second;
  }
  static bool contains(const std::pair<double, double>& cv, double x) {
    return cv.first <= x && x <= cv.second;
  }
  // A popped state's list must hold exactly the entries that meet its region. A child is bounded
  // over its parent's list, which must at least hold every entry that meets the child.
  void checkList(const Interval& r, const int* list, int count, bool parent) const {
    std::vector<bool> listed(covers_.size(), false);
    for (int p = 0; p < count; ++p) listed[list[p]] = true;
    for (std::size_t e = 0; e < covers_.size(); ++e) {
      if (meets(covers_[e], r) && !listed[e]) ++listFaults;
      if (!parent && listed[e] && !meets(covers_[e], r)) ++listFaults;
    }
  }

  std::vector<std::pair<double, double>> covers_;
};

std::vector<std::pair<double, double>> randomCovers(unsigned seed, int n) {
  std::vector<std::pair<double, double>> covers;
  unsigned s = seed;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) / double(1u << 24);
  };
  for (int i = 0; i < n; ++i) {
    const double a = next(), w = 0.02 + 0.2 * next();
    covers.emplace_back(a, std::min(1.0, a + w));
  }
  return covers;
}

// ---- State table --------------------------------------------------------------------------------

using Table = StatePriorityHashtable<Interval, int, SearchState>;
using MLTable = StatePriorityHashtable<Interval, int, SearchStateML>;

SearchState<Interval, int> stateAt(double id, int key) {
  return SearchState<Interval, int>(Interval(id, id), key);
}

double popId(Table& t) {
  return t.pop().region.lo;
}

TEST(StatePriorityHashtable, EqualKeysLeaveInPushOrderHigherKeysFirst) {
  Table t(10);
  t.push(stateAt(1, 5));
  t.push(stateAt(2, 5));
  t.push(stateAt(3, 2));
  t.push(stateAt(4, 5));
  EXPECT_EQ(popId(t), 1);
  t.push(stateAt(5, 9));  // a higher key jumps ahead of older states
  EXPECT_EQ(popId(t), 5);
  EXPECT_EQ(popId(t), 2);
  EXPECT_EQ(popId(t), 4);
  EXPECT_EQ(popId(t), 3);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.topKey(), 0);
}

TEST(StatePriorityHashtable, EmptiedTopQueueScansDownToTheNextKey) {
  Table t(10);
  t.push(stateAt(1, 10));
  t.push(stateAt(2, 3));
  EXPECT_EQ(popId(t), 1);
  EXPECT_EQ(t.topKey(), 3);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(popId(t), 2);
}

TEST(StatePriorityHashtable, PruneRemovesKeysAtOrBelowTheBound) {
  Table t(10);
  for (int key : {2, 3, 3, 4, 7}) t.push(stateAt(key, key));
  t.prune(3);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.holds(3), false);
  EXPECT_EQ(popId(t), 7);
  EXPECT_EQ(popId(t), 4);
  EXPECT_TRUE(t.empty());
}

TEST(StatePriorityHashtable, PruneAboveEveryKeyEmptiesThenAnyKeyBecomesTop) {
  Table t(10);
  for (int key : {1, 6, 4}) t.push(stateAt(key, key));
  t.prune(6);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.topKey(), 0);
  t.push(stateAt(42, -2));
  EXPECT_EQ(t.topKey(), -2);
  EXPECT_EQ(popId(t), 42);
}

TEST(StatePriorityHashtable, DestroyingAFullTableReleasesEveryStateAndList) {
  const int before = Interval::live;
  {
    Table t(3);
    for (int i = 0; i < 500; ++i) t.push(stateAt(i, i % 17));
    MLTable ml(3);
    for (int i = 0; i < 100; ++i) {
      ml.push(SearchStateML<Interval, int>(Interval(i, i), i % 5, new int[8], 8));
    }
    ml.prune(2);
    EXPECT_GT(Interval::live, before);
  }
  // Lists are checked by the sanitizer build's leak detector.
  EXPECT_EQ(Interval::live, before);
}

TEST(StatePriorityHashtable, HashIsTheDocumentedIntegerMix) {
  Table::Hash h;
  // Two rounds of (h >> 16 ^ h) * 0x45d9f3b and a final xorshift, in 32-bit arithmetic.
  auto reference = [](std::uint32_t x) {
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    x = ((x >> 16) ^ x) * 0x45d9f3bu;
    return (x >> 16) ^ x;
  };
  for (int key : {0, 1, 2, 1000, -1, -123456}) {
    EXPECT_EQ(h(key), reference(static_cast<std::uint32_t>(key))) << key;
  }
}

// ---- The loops ------------------------------------------------------------------------------

int plain(const DataIndexation<Interval>& e, int lwbnd, int gap, Interval& r,
          SearchStats* stats = nullptr) {
  return bnb_search_table<Interval, 2>(e, lwbnd, gap, 10, r, stats);
}
int listed(const DataIndexation<Interval>& e, int lwbnd, int gap, Interval& r) {
  return bnb_search_ml_table<Interval, 2>(e, lwbnd, gap, 10, r);
}

TEST(BnbSearchTable, FindsTheOptimumAndItsRegion) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    CoverEvaluator eval(randomCovers(seed, 40));
    Interval region(0, 1);
    const int q = plain(eval, 0, 0, region);
    EXPECT_EQ(q, eval.optimum()) << "seed " << seed;
    EXPECT_EQ(eval.qualityAt(region.centre()), q) << "seed " << seed;
  }
}

TEST(BnbSearchTable, GapBoundsTheShortfall) {
  for (int gap : {1, 3}) {
    for (unsigned seed : {7u, 8u, 9u}) {
      CoverEvaluator eval(randomCovers(seed, 60));
      Interval region(0, 1);
      const int q = plain(eval, 0, gap, region);
      EXPECT_GE(q, eval.optimum() - gap);
      EXPECT_LE(q, eval.optimum());
    }
  }
}

TEST(BnbSearchTable, NothingAboveLwbndLeavesTheRegionUntouched) {
  CoverEvaluator eval(randomCovers(11, 30));
  const int opt = eval.optimum();
  struct Case {
    const char* name;
    int lwbnd, gap;
  };
  // Root within gap (early return, no table); lwbnd equal to the optimum (states expanded, but a
  // lower bound equal to lwbnd is no improvement); lwbnd above anything reachable.
  for (const Case& c : {Case{"root within gap", opt, 30}, Case{"lwbnd is the optimum", opt, 0},
                        Case{"lwbnd above the optimum", opt + 2, 0}}) {
    Interval region(0.25, 0.75);
    Interval passed = region;
    SearchStats stats;
    EXPECT_EQ(plain(eval, c.lwbnd, c.gap, region, &stats), c.lwbnd) << c.name;
    EXPECT_EQ(region.lo, passed.lo) << c.name;
    EXPECT_EQ(region.hi, passed.hi) << c.name;
    if (std::string(c.name) == "root within gap") {
      EXPECT_EQ(stats.expanded, 0u);
    }
  }
}

// With lwbnd 1, the root [0, 1] has upper bound 2 but centre quality 0; each half meets one cover,
// an upper bound equal to the best: both are dropped, so exactly one state is expanded.
TEST(BnbSearchTable, ChildrenEqualToTheBestAreDropped) {
  CoverEvaluator eval({{0.1, 0.2}, {0.8, 0.9}});
  Interval region(0, 1);
  SearchStats stats;
  EXPECT_EQ(plain(eval, 1, 0, region, &stats), 1);
  EXPECT_EQ(stats.expanded, 1u);
  EXPECT_EQ(stats.bounded, 3u);
  EXPECT_EQ(region.lo, 0);
  EXPECT_EQ(region.hi, 1);
}

TEST(BnbSearchTable, NegativeLwbndRecordsTheFirstRegion) {
  CoverEvaluator eval({{0.9, 1.0}});
  Interval region(0, 1);
  EXPECT_EQ(plain(eval, -1, 0, region), 1);
  EXPECT_GE(region.centre(), 0.9);
}

TEST(BnbSearchTable, ExtremeBoundsDoNotOverflow) {
  CoverEvaluator eval(randomCovers(3, 20));
  Interval region(0, 1);
  EXPECT_EQ(plain(eval, -5, INT_MAX, region), -5);
  // The root is 2^31 above lwbnd, beyond the gap: it is expanded, and its centre ends the search.
  EXPECT_EQ(plain(eval, INT_MIN, INT_MAX, region), eval.qualityAt(0.5));
  region = Interval(0, 1);
  EXPECT_EQ(plain(eval, INT_MIN, 0, region), eval.optimum());
}

TEST(BnbSearchMlTable, AgreesWithThePlainLoopAndKeepsListsExact) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    CoverEvaluator eval(randomCovers(seed, 50));
    Interval a(0, 1), b(0, 1);
    const int q = plain(eval, 0, 0, a);
    EXPECT_EQ(listed(eval, 0, 0, b), q) << "seed " << seed;
    EXPECT_EQ(eval.qualityAt(b.centre()), q);
    EXPECT_EQ(eval.listFaults, 0) << "seed " << seed;
  }
}

TEST(BnbSearchMlTable, EmptyEvaluatorReturnsLwbnd) {
  CoverEvaluator eval({});
  Interval region(0, 1);
  EXPECT_EQ(listed(eval, 0, 0, region), 0);
  EXPECT_EQ(listed(eval, -3, 5, region), -3);
  EXPECT_EQ(region.lo, 0);
  EXPECT_EQ(region.hi, 1);
}

TEST(BnbSearchLoops, ReleaseEveryRegionOnEveryWayOut) {
  const int before = Interval::live;
  CoverEvaluator eval(randomCovers(5, 40));
  for (int gap : {0, 2, 100}) {
    Interval a(0, 1), b(0, 1);
    plain(eval, 0, gap, a);
    listed(eval, 0, gap, b);
  }
  EXPECT_EQ(Interval::live, before);
}

// ---- Rounds of several states, on several threads --------------------------------------------

// Writes one line per bound, so that the order in which bounds are evaluated and reported shows
// in the output.
class TalkingCovers : public CoverEvaluator {
 public:
  using CoverEvaluator::CoverEvaluator;
  int evalUpperBound(Interval r, int lwbnd) const override {
    const int c = CoverEvaluator::evalUpperBound(r, lwbnd);
    out::Line() << "ub " << r << " " << c;
    return c;
  }
  int evalUpperBound(Interval r, int lwbnd, const int* list, int count,
                     std::vector<bool>& mask) const override {
    const int c = CoverEvaluator::evalUpperBound(r, lwbnd, list, count, mask);
    out::Line() << "ub ml " << r << " " << c;
    return c;
  }
};

// Whatever the batch, the search is exact (within gap) and its lists stay exact; for one batch,
// quality, region, counters and every line are the same at 1, 2 and 8 threads.
TEST(BestFirstSearch, ThreadCountChangesNothing) {
  for (bool lists : {false, true}) {
    // A band keeps low-bound states out of a round; it changes the order, never the optimum.
    for (const LoopSettings rounds :
         {LoopSettings{1, 1}, LoopSettings{1, 3}, LoopSettings{1, 16}, LoopSettings{1, 16, 0.1}}) {
      const int batch = rounds.batch;
      for (int gap : {0, 2}) {
        for (unsigned seed : {1u, 2u, 3u}) {
          TalkingCovers eval(randomCovers(seed, 40));
          const std::string name = std::string(lists ? "lists" : "plain") + " batch " +
                                   std::to_string(batch) + " band " + std::to_string(rounds.band) +
                                   " gap " + std::to_string(gap) + " seed " + std::to_string(seed);
          std::string firstLines;
          int firstQ = 0;
          Interval first(0, 1);
          SearchStats firstStats;
          for (int threads : {1, 2, 8}) {
            Interval r(0, 1);
            SearchStats stats;
            RecordingSink sink;
            int q;
            {
              const out::Scope scope(sink);
              const LoopSettings settings{threads, batch, rounds.band};
              q = lists ? bnb_search_ml_table<Interval, 2>(eval, 0, gap, 10, r, &stats, settings)
                        : bnb_search_table<Interval, 2>(eval, 0, gap, 10, r, &stats, settings);
            }
            if (threads == 1) {
              EXPECT_LE(q, eval.optimum()) << name;
              EXPECT_GE(q, eval.optimum() - gap) << name;
              EXPECT_EQ(eval.qualityAt(r.centre()), q) << name;
              EXPECT_GE(std::max(stats.openBound, q), eval.optimum()) << name;
              EXPECT_FALSE(sink.text().empty()) << name;
              firstLines = sink.text();
              firstQ = q;
              first = r;
              firstStats = stats;
              continue;
            }
            EXPECT_EQ(q, firstQ) << name << " threads " << threads;
            EXPECT_EQ(r.lo, first.lo) << name << " threads " << threads;
            EXPECT_EQ(r.hi, first.hi) << name << " threads " << threads;
            EXPECT_EQ(stats.expanded, firstStats.expanded) << name << " threads " << threads;
            EXPECT_EQ(stats.bounded, firstStats.bounded) << name << " threads " << threads;
            EXPECT_EQ(stats.openBound, firstStats.openBound) << name << " threads " << threads;
            EXPECT_EQ(sink.text(), firstLines) << name << " threads " << threads;
          }
          EXPECT_EQ(eval.listFaults, 0) << name;
        }
      }
    }
  }
}

// An evaluator whose upper bounds fail to allocate from the k-th call on, as a search does when
// its host runs out of memory mid-way.
class FailingEvaluator : public CoverEvaluator {
 public:
  FailingEvaluator(std::vector<std::pair<double, double>> covers, int failAt)
      : CoverEvaluator(std::move(covers)), failAt_(failAt) {}
  int evalUpperBound(Interval r, int lwbnd) const override {
    if (calls_.fetch_add(1) + 1 >= failAt_) throw std::bad_alloc();
    return CoverEvaluator::evalUpperBound(r, lwbnd);
  }
  int evalUpperBound(Interval r, int lwbnd, const int* list, int count,
                     std::vector<bool>& mask) const override {
    if (calls_.fetch_add(1) + 1 >= failAt_) throw std::bad_alloc();
    return CoverEvaluator::evalUpperBound(r, lwbnd, list, count, mask);
  }

 private:
  int failAt_;
  mutable std::atomic<int> calls_{0};
};

// An allocation that fails inside a loop watched by a control ends the search as its memory limit
// does: the best so far (a quality actually reached), status MemoryLimit, and an open bound no
// lower than the optimum. Without a control the failure reaches the caller. Every region is
// released on either way out.
TEST(BestFirstSearch, AllocationFailureEndsAsTheMemoryLimit) {
  struct Case {
    const char* name;
    int failAt;  // the first upper-bound call that fails (the root is call 1)
    bool lists;
    int threads;
  };
  const Case cases[] = {{"early, plain", 3, false, 1},     {"early, lists", 3, true, 1},
                        {"late, plain", 12, false, 1},     {"late, lists", 12, true, 1},
                        {"late, 4 threads", 12, false, 4}, {"late, lists, 4 threads", 12, true, 4}};
  for (const Case& c : cases) {
    for (unsigned seed : {11u, 12u}) {
      const std::vector<std::pair<double, double>> covers = randomCovers(seed, 50);
      const int optimum = CoverEvaluator(covers).optimum();
      {
        FailingEvaluator eval(covers, c.failAt);
        SearchControl control;
        SearchStats stats;
        stats.control = &control;
        Interval region(0, 1);
        const LoopSettings settings{c.threads, 4, 0.0};
        int q = -1;
        const auto search = [&] {
          q = c.lists ? bnb_search_ml_table<Interval, 2>(eval, 0, 0, 10, region, &stats, settings)
                      : bnb_search_table<Interval, 2>(eval, 0, 0, 10, region, &stats, settings);
        };
        ASSERT_NO_THROW(search()) << c.name;
        EXPECT_EQ(control.reason(), StopReason::MemoryLimit) << c.name;
        EXPECT_GE(stats.openBound, optimum) << c.name << " seed " << seed;
        EXPECT_LE(q, optimum) << c.name;
        if (q > 0) {
          EXPECT_EQ(eval.qualityAt(region.centre()), q) << c.name;
        }
      }
      EXPECT_EQ(Interval::live.load(), 0) << c.name;
      {
        FailingEvaluator eval(covers, c.failAt);
        Interval region(0, 1);
        EXPECT_THROW(plain(eval, 0, 0, region), std::bad_alloc) << c.name;
      }
      EXPECT_EQ(Interval::live.load(), 0) << c.name;
    }
  }
}

// ---- Progress lines ---------------------------------------------------------------------------

// A chain: every region has one child, one level deeper, until depth `last`. The lower bound is 1
// at depth `improveAt` and 0 elsewhere; every upper bound is 5.
struct Chain {
  int depth;
};
int split(Chain c, Chain** children) {
  if (c.depth >= 1000100) return 0;
  children[0] = new Chain{c.depth + 1};
  return 1;
}
std::ostream& operator<<(std::ostream& os, const Chain& c) {
  return os << "depth " << c.depth;
}

class ChainEvaluator : public DataIndexation<Chain> {
 public:
  explicit ChainEvaluator(int improveAt) : improveAt_(improveAt) {}
  int evalUpperBound(Chain, int) const override { return 5; }
  int evalUpperBound(Chain, int, const int*, int count, std::vector<bool>& mask) const override {
    for (int p = 0; p < count; ++p) mask[p] = true;
    return 5;
  }
  int evalLowerBound(Chain c) const override { return c.depth == improveAt_ ? 1 : 0; }
  int evalLowerBound(Chain c, const int*, int) const override { return evalLowerBound(c); }
  int evalLowerBound(Chain c, const int*, int, std::vector<bool>&) const override {
    return evalLowerBound(c);
  }
  int sweep() override { return 5; }
  int size() const override { return 5; }

 private:
  int improveAt_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(BnbSearchTable, ProgressLineAfterEveryMillionthIteration) {
  // Iteration k pops depth k - 1: the improvement at depth 999999 shows in the line of iteration
  // 1000000, which reports lwbnd after the improvement and the table left after the pop.
  ChainEvaluator eval(999999);
  Chain region{0};
  reg::fixture::captureOutput();
  const int q = bnb_search_table<Chain, 1>(eval, 0, 0, 10, region);
  const auto out = lines(reg::fixture::capturedOutput());
  EXPECT_EQ(q, 1);
  EXPECT_EQ(region.depth, 999999);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "bnb: 1000000 lwbnd 1 upbnd 5 tablesize 0");
}

TEST(BnbSearchMlTable, ProgressLineEveryHundredThousandIterations) {
  ChainEvaluator eval(99999);
  Chain region{0};
  reg::fixture::captureOutput();
  bnb_search_ml_table<Chain, 1>(eval, 0, 0, 10, region);
  const auto out = lines(reg::fixture::capturedOutput());
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0], "bnb ml: 100000 lwbnd 1 upbnd 5 table size 0 state depth 99999");
  EXPECT_EQ(out[9], "bnb ml: 1000000 lwbnd 1 upbnd 5 table size 0 state depth 999999");
}

// ---- Stops: budgets and cancellation ------------------------------------------------------

using Loop = int (*)(const DataIndexation<Interval>&, int, int, int, Interval&, SearchStats*,
                     LoopSettings);
struct LoopCase {
  const char* name;
  Loop loop;
};
const LoopCase kLoops[] = {{"plain", &bnb_search_table<Interval, 2>},
                           {"match lists", &bnb_search_ml_table<Interval, 2>}};

// A stopped loop returns a quality it reached, with its region, and an open bound that no region
// left behind can beat: at least the optimum.
TEST(SearchControl, MemoryLimitStopsEitherLoopWithAnHonestBound) {
  // Slivers far apart: every one keeps a chain of regions open down to its width.
  std::vector<std::pair<double, double>> slivers;
  for (const auto& cv : randomCovers(21, 1000)) slivers.emplace_back(cv.first, cv.first + 1e-9);
  CoverEvaluator eval(slivers);
  const int opt = eval.optimum();
  for (const LoopCase& c : kLoops) {
    SearchControl control;
    control.setMemoryLimit(40000);
    SearchStats stats;
    stats.control = &control;
    Interval region(0, 1);
    const int q = c.loop(eval, 0, 0, 10, region, &stats, LoopSettings{});
    EXPECT_EQ(control.reason(), StopReason::MemoryLimit) << c.name;
    EXPECT_LE(q, opt) << c.name;
    EXPECT_EQ(eval.qualityAt(region.centre()), q) << c.name;
    EXPECT_GE(stats.openBound, opt) << c.name;
    EXPECT_GT(stats.openBound, q) << c.name;
    // One iteration adds at most two states: the stop comes right after the limit is passed.
    EXPECT_GT(control.peak(), 40000u) << c.name;
    EXPECT_LT(control.peak(), 44000u) << c.name;
    EXPECT_EQ(control.held(), 0u) << c.name << ": the loop gave its share back";
  }
}

// A flag set before the search (or by any thread during it) ends it at its first check: nothing
// beyond the root was bounded, the region is untouched and the root bound stays open.
TEST(SearchControl, CancelFlagEndsTheLoopAtItsFirstCheck) {
  CoverEvaluator eval(randomCovers(22, 60));
  for (const LoopCase& c : kLoops) {
    std::atomic<bool> cancel{true};
    SearchControl control;
    control.setCancelFlag(&cancel);
    SearchStats stats;
    stats.control = &control;
    Interval region(0, 1);
    EXPECT_EQ(c.loop(eval, 0, 0, 10, region, &stats, LoopSettings{}), 0) << c.name;
    EXPECT_EQ(control.reason(), StopReason::Cancelled) << c.name;
    EXPECT_EQ(stats.expanded, 0u) << c.name;
    EXPECT_EQ(stats.openBound, eval.evalUpperBound(Interval(0, 1), 0)) << c.name;
    EXPECT_EQ(region.lo, 0.0) << c.name;
    EXPECT_EQ(region.hi, 1.0) << c.name;
  }
}

// A search given no control of its own answers to the calling thread's ControlScope (the rotation
// searches a 6-DOF search calls through a plain function pointer); other threads never see it.
TEST(SearchControl, ScopeReachesSearchesCalledWithoutStats) {
  CoverEvaluator eval(randomCovers(23, 60));
  std::atomic<bool> cancel{true};
  SearchControl control;
  control.setCancelFlag(&cancel);
  {
    const ControlScope scope(&control);
    EXPECT_EQ(controlOf(nullptr), &control);
    Interval region(0, 1);
    EXPECT_EQ(plain(eval, 0, 0, region), 0);
    SearchControl* seen = &control;
    std::thread([&seen] { seen = controlOf(nullptr); }).join();
    EXPECT_EQ(seen, nullptr);
  }
  EXPECT_EQ(controlOf(nullptr), nullptr);
  Interval region(0, 1);
  EXPECT_EQ(plain(eval, 0, 0, region), eval.optimum());
}

// The host's interrupt test is asked from the constructing thread only, and at most every 50 ms
// however often the loops check.
TEST(SearchControl, InterruptIsPolledFromTheCallingThreadAtMostEvery50ms) {
  int calls = 0;
  const std::thread::id caller = std::this_thread::get_id();
  bool foreign = false;
  SearchControl control;
  control.setInterrupted([&] {
    foreign = foreign || std::this_thread::get_id() != caller;
    ++calls;
    return false;
  });
  const auto end = SearchControl::Clock::now() + std::chrono::milliseconds(300);
  long long checks = 0;
  while (SearchControl::Clock::now() < end) {
    EXPECT_FALSE(control.check());
    ++checks;
  }
  std::thread([&control] { control.check(); }).join();
  EXPECT_GE(calls, 3);
  EXPECT_LE(calls, 8);
  EXPECT_GT(checks, 100 * calls);
  EXPECT_FALSE(foreign);

  SearchControl interrupted;
  interrupted.setInterrupted([] { return true; });
  EXPECT_TRUE(interrupted.check());
  EXPECT_EQ(interrupted.reason(), StopReason::Cancelled);
}

// Once stopped, a control stays stopped with its first reason: an enclosing loop sees the stop of
// an inner one, and a later limit cannot rename it.
TEST(SearchControl, FirstReasonSticks) {
  std::atomic<bool> cancel{false};
  SearchControl control;
  control.setCancelFlag(&cancel);
  control.setMemoryLimit(100);
  EXPECT_FALSE(control.check());
  control.account(1000);
  EXPECT_TRUE(control.check());
  cancel = true;
  EXPECT_TRUE(control.check());
  EXPECT_EQ(control.reason(), StopReason::MemoryLimit);
  control.account(-1000);
  EXPECT_TRUE(control.stopped());
}

}  // namespace
}  // namespace reg::search
