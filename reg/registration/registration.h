// The library's front door: one call per problem, an options struct in, a result struct out.
//
// Every front end (the plug-ins, the command-line tools, the Python module, the benchmarks) calls
// these two functions; the choice of search variant, the state-table hint and the checks of the
// arguments live here once. Underneath run the searches of imp_spinfit.h and imp_posefit.h.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "reg/core/output.h"
#include "reg/core/types.h"

namespace reg {

// The offsets searched by fitPose. The transforms are p -> R·(p + c): the points of X are first
// moved by an offset c with lo.x <= c.x <= hi.x (likewise y and z), then rotated about the origin,
// so the translation of the 4x4 result is R·c.
struct TranslationBox {
  Vector3 lo{0.0, 0.0, 0.0};
  Vector3 hi{0.0, 0.0, 0.0};
};

// Below this fraction of the extent of the points, the caps of the rotation index are too small
// for double precision: rounding in the rotated directions and in the cap angles is no longer
// negligible against them. Exact planted matches of unit-size sets are still all found at 3e-8,
// splitting stalls from about 2e-8 and optima come out wrong from 1e-8 down (tests/
// test_registration.cpp keeps the table); the limit leaves a factor of three.
constexpr double kMinRelativeThreshold = 1e-7;

// The most threads Options::threads may ask for (reg/core/parallel.h).
constexpr int kMaxThreads = 256;

struct Options {
  // Inlier distance: a point of X matches when it lands within th of some point of Y. Positive
  // and finite, and at least kMinRelativeThreshold times the largest norm of a point (of X, of Y,
  // and for fitPose of X moved by a corner of the box).
  double th = 0.0;
  // A quality the answer must beat; when nothing does, the result is lwbnd with the identity.
  int lwbnd = 0;
  // Stop tolerance: the quality returned is within gap of the optimum (0: the optimum).
  int gap = 0;
  // Search states carry the list of points still able to match (same answer, usually faster).
  bool matchLists = true;
  // fitPose only: a local refinement after every improvement.
  bool localRefinement = false;
  // fitPose only: run the nested search (translation boxes bounded by complete rotation searches)
  // instead of the search over rotations and translations together. Same optimum; its memory
  // grows with the boxes waiting times their rotation cubes, so it is for comparison and for
  // small problems only.
  bool nestedSearch = false;
  // Where progress and diagnostic lines go; null keeps the calling thread's current sink (the
  // host console unless a caller installed another), quietOutput() drops them.
  OutputSink* output = nullptr;

  // Worker threads of the search, the calling thread included, at most kMaxThreads (256); 0: the
  // environment variable REG_NUM_THREADS when it holds a positive integer, else every hardware
  // thread. The result (quality, transform, lines) does not depend on it. Threads beyond the
  // hardware's are ended when the call returns. When the system refuses to start a thread, a
  // count given here raises parallel::ThreadStartError (reg/core/parallel.h) before the search
  // begins; the default count runs on the threads that did start.
  int threads = 0;
  // Wall-clock seconds within which the search returns with the best it has (status TimeLimit):
  // it stops early enough to release its tables by then, so it may return a little before the
  // limit; 0: no limit.
  double timeLimit = 0.0;
  // Bytes the search may hold (index, state tables); beyond it the search stops with the best it
  // has (status MemoryLimit), or refuses to start (MemoryLimitExceeded) when its index alone
  // cannot fit. 0: half of the memory the process can still get, the tightest of the physical
  // memory, its address-space and data limits (ulimit -v, -d) and its cgroup's memory limit, so
  // that a host keeps room to live. An allocation that fails all the same ends the search as
  // this limit does.
  std::size_t memoryLimit = 0;
  // Any thread may set it to stop the search (status Cancelled).
  const std::atomic<bool>* cancel = nullptr;
  // Polled from the calling thread several times a second; true stops the search (status
  // Cancelled). The plug-ins ask the host whether the user pressed Ctrl-C.
  std::function<bool()> interrupted;
  // A line every few seconds with elapsed time, states, best quality and highest open bound.
  bool verbose = false;
};

enum class Status {
  Optimal,      // no transform beats the quality: the upper bound equals it
  WithinGap,    // no transform beats the quality by more than gap
  TimeLimit,    // stopped by options.timeLimit: the best so far, upperBound still open
  MemoryLimit,  // stopped by options.memoryLimit
  Cancelled,    // stopped by options.cancel or options.interrupted
};

// "optimal", "within gap", "time limit", "memory limit", "cancelled".
const char* toString(Status status);

struct SearchCounters {
  unsigned long long expanded = 0;  // states taken from the table (translation boxes for poses)
  unsigned long long bounded = 0;   // upper bounds evaluated
  double seconds = 0.0;             // wall time of the search
  std::size_t peakBytes = 0;        // most bytes held at once by state tables and indexes
};

struct RotationResult {
  int quality = 0;       // points of X matched, or lwbnd when nothing beats it
  AxisAngle axisAngle;   // the rotation found
  double rotation[9]{};  // the same as a 3x3 matrix, column-major
  // No rotation matches more than this many points: equal to quality when proven optimal.
  int upperBound = 0;
  Status status = Status::Optimal;
  SearchCounters counters;
};

struct PoseResult {
  int quality = 0;  // points of X matched, or lwbnd when nothing beats it
  Transform3 transform = Transform3::identity();  // [R, R·c; 0 0 0 1]: p -> R·(p + c)
  // No transform with its translation in the box matches more than this many points.
  int upperBound = 0;
  Status status = Status::Optimal;
  SearchCounters counters;
};

// Arguments the library cannot search with (a threshold that is not a positive finite number or
// is too small for double precision to resolve against the extent of the points, non-finite
// coordinates or box bounds). The message says which and why.
class InvalidArgument : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A search that cannot fit in options.memoryLimit, refused before it allocates: the message gives
// the estimate and the limit, also kept as numbers.
class MemoryLimitExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  MemoryLimitExceeded(const std::string& message, std::size_t estimate, std::size_t limit)
      : std::runtime_error(message), estimateBytes(estimate), limitBytes(limit) {}
  std::size_t estimateBytes = 0;  // what the index was estimated to need
  std::size_t limitBytes = 0;     // the memory limit it was measured against
};

// The rotation about the origin that maximises the number of points of X within th (closed test)
// of some point of Y, proven optimal up to options.gap.
RotationResult fitRotation(const Matrix3X& X, const Matrix3X& Y, const Options& options);

// The rigid transform p -> R·(p + c), with its offset c in `box`, that maximises the number of
// points of X that it brings within th (strict test) of some point of Y, proven optimal up to
// options.gap.
PoseResult fitPose(const Matrix3X& X, const Matrix3X& Y, const TranslationBox& box,
                   const Options& options);

}  // namespace reg
