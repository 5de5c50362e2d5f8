// The fork-join pool: every index runs once, loops nest without deadlock, errors and lines come
// back to the calling thread in index order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "reg/core/output.h"
#include "reg/core/parallel.h"

namespace reg::parallel {
namespace {

TEST(ForEach, EveryIndexOnceAtAnyThreadCount) {
  for (int threads : {1, 2, 7, 32}) {
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
      std::vector<std::atomic<int>> hits(count);
      forEach(threads, count, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(hits[i].load(), 1) << "threads " << threads << " count " << count << " i " << i;
      }
    }
  }
}

// Three levels of loops inside each other, more tasks than threads at each level: every leaf runs
// once, and a thread blocked on an inner loop never waits for work nobody runs.
TEST(ForEach, NestedLoopsComplete) {
  std::atomic<long> sum{0};
  forEach(8, 6, [&](std::size_t a) {
    forEach(8, 5, [&](std::size_t b) {
      forEach(3, 4, [&](std::size_t c) { sum.fetch_add(static_cast<long>(100 * a + 10 * b + c)); });
    });
  });
  long expected = 0;
  for (long a = 0; a < 6; ++a) {
    for (long b = 0; b < 5; ++b) {
      for (long c = 0; c < 4; ++c) expected += 100 * a + 10 * b + c;
    }
  }
  EXPECT_EQ(sum.load(), expected);
}

TEST(ForEach, RethrowsTheLowestIndexThrown) {
  for (int threads : {1, 4, 4, 4, 4, 4, 4, 4, 4}) {  // a lost index shows only now and then
    try {
      forEach(threads, 64, [](std::size_t i) {
        if (i == 9 || i == 40) throw std::runtime_error("index " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception at " << threads << " threads";
    } catch (const std::runtime_error& e) {
      // At one thread index 9 stops the loop; on several, 40 may run first but 9 wins.
      EXPECT_EQ(std::string(e.what()), "index 9") << threads;
    }
  }
}

// The pool can be ended between loops (a plug-in about to be unloaded) and starts again.
TEST(ForEach, RunsAgainAfterShutdown) {
  for (int round = 0; round < 3; ++round) {
    std::vector<std::atomic<int>> hits(100);
    forEach(6, hits.size(),
            [&](std::size_t i) { forEach(3, 4, [&](std::size_t) { hits[i].fetch_add(1); }); });
    for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 4) << round << " " << i;
    shutdown();
  }
}

// Lines written by the bodies reach the caller's sink in index order, nested loops included, and
// pool threads outside such a loop write nowhere.
TEST(ForEachWithOutput, LinesInIndexOrder) {
  for (int threads : {1, 3, 16}) {
    RecordingSink sink;
    {
      const out::Scope scope(sink);
      forEachWithOutput(threads, 20, [&](std::size_t i) {
        out::Line() << "task " << i;
        forEachWithOutput(threads, 3,
                          [&](std::size_t j) { out::Line() << "  part " << i << "." << j; });
      });
    }
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      expected += "task " + std::to_string(i) + "\n";
      for (int j = 0; j < 3; ++j) {
        expected += "  part " + std::to_string(i) + "." + std::to_string(j) + "\n";
      }
    }
    EXPECT_EQ(sink.text(), expected) << threads << " threads";
  }
}

// setenv/unsetenv are POSIX; the Windows C library has _putenv_s, where an empty value removes the
// variable (which resolves like an empty one here).
void setVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void unsetVariable(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

TEST(ResolveThreads, RequestThenEnvironmentThenHardware) {
  const char* saved = std::getenv("REG_NUM_THREADS");
  const std::string keep = saved != nullptr ? saved : "";
  EXPECT_EQ(resolveThreads(3), 3);
  setVariable("REG_NUM_THREADS", "5");
  EXPECT_EQ(resolveThreads(0), 5);
  EXPECT_EQ(resolveThreads(2), 2);
  for (const char* bad : {"", "0", "-2", "4x", "many"}) {
    setVariable("REG_NUM_THREADS", bad);
    EXPECT_EQ(resolveThreads(0), hardwareThreads()) << "'" << bad << "'";
  }
  if (saved != nullptr) {
    setVariable("REG_NUM_THREADS", keep.c_str());
  } else {
    unsetVariable("REG_NUM_THREADS");
  }
  EXPECT_GE(hardwareThreads(), 1);
}

}  // namespace
}  // namespace reg::parallel
