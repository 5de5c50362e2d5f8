// What the front-door calls share: argument checks, the sink of a call, the result epilogue.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>

#include "reg/registration/registration.h"
#include "reg/rotation/mcirc_indexation.h"
#include "reg/search/control.h"
#include "reg/search/data_indexation.h"

namespace reg::detail {

// Throws InvalidArgument unless th is a positive finite number.
void checkThreshold(double th);
// Throws InvalidArgument when a coordinate of P is not finite.
void checkPoints(const Matrix3X& P, const char* name);
// Throws InvalidArgument when th is below kMinRelativeThreshold times `extent`, the largest norm
// of a point the search rotates or matches, or when the problem lies where doubles cannot hold its
// squared distances: an extent above kMaxExtent (they overflow) or a th below kMinThreshold (its
// square is no longer a normal double, and boxes of translations that fine cannot be halved).
// A search run on UnitScale's problem never meets either.
void checkResolution(double th, double extent);
// Squares of lengths up to this stay far below the largest double (1.8e308).
constexpr double kMaxExtent = 1e150;
// The finest th searched unscaled: translation boxes are halved down to 2^-52 in absolute terms
// (reg/translation/translation_region.h), so a finer th would leave its boxes too coarse to decide.
constexpr double kMinThreshold = 1e-12;
// The largest norm of a point of P moved by `shift`, without overflow (finite for finite input
// up to the largest double over sqrt(3); infinite beyond).
double largestNorm(const Matrix3X& P, const Vector3& shift = {0.0, 0.0, 0.0});
// The root-mean-square norm of the points of P moved by `shift` (0 for none): with shift the
// negated centroid, the spread of P about it.
double rmsNorm(const Matrix3X& P, const Vector3& shift);
// The diagonal of the bounding box of the points (0 for none).
double diagonalOf(const Matrix3X& P);

// A problem multiplied by a power of two (exactly: no coordinate rounds, unless it falls to the
// subnormal range far below the extent, where it is the origin to the search anyway) so that its
// largest coordinate lies in [0.5, 1). Rotations do not depend on the scale, so a search of the
// scaled problem answers the original; translations come back through toOriginal(). Every
// tolerance inside the searches then works at the same relative precision at any scale.
//
//   UnitScale unit({&X, &Y}, options.th, box);   // the box is scaled in place
//   ... search unit.X(), unit.Y() with unit.th() ...
//   translation = unit.toOriginal(translation);
class UnitScale {
 public:
  // X and Y (and the offsets of `box`, when given: they are added to X) with threshold th.
  UnitScale(const Matrix3X& X, const Matrix3X& Y, double th, TranslationBox* box = nullptr);
  const Matrix3X& X() const { return x_; }
  const Matrix3X& Y() const { return y_; }
  double th() const { return th_; }
  // The problem was multiplied by 2^exponent().
  int exponent() const { return exponent_; }
  Vector3 toOriginal(const Vector3& v) const;

 private:
  OwnedMatrix3X xs_, ys_;
  Matrix3X x_, y_;
  double th_ = 0.0;
  int exponent_ = 0;
};

// Options::memoryLimit, with 0 resolved to defaultMemoryLimit().
std::size_t memoryLimitOf(const Options& options);
// Half of what the process can still get: the tightest of the physical memory, RLIMIT_AS (ulimit
// -v) less the address space already mapped and what the search threads will reserve (stacks and
// heap arenas), RLIMIT_DATA (ulimit -d) less the data already held, and the room left under the
// memory limit of the process's cgroup (v2 memory.max or v1 memory.limit_in_bytes, this cgroup's
// and its parents'). `threads`: the resolved thread count of the search.
std::size_t defaultMemoryLimit(int threads);
// Throws MemoryLimitExceeded when an index of the estimated size cannot fit in `limit`.
void checkIndexFits(const search::IndexEstimate& estimate, std::size_t limit, std::size_t points);

// The control of one front-door call, set up from the options, and installed for the searches
// that the calling thread runs through a plain RotationSearchFn. It checks Options::threads
// (InvalidArgument above kMaxThreads) and starts the search threads before anything is searched
// (parallel::ThreadStartError when the system refuses one of an explicit count; the default count
// runs on those that started); its end lets the threads beyond the hardware's go.
class CallControl {
 public:
  explicit CallControl(const Options& options);
  ~CallControl();
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;
  search::SearchControl control;

 private:
  search::ControlScope scope_{&control};
};

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Runs `search` (returning the result); an allocation failure that escapes it (the root of a
// search, a table the loops do not guard) ends the call as the memory limit does: `lwbnd` with the
// identity, status MemoryLimit, `points` (every point may match) still open, the time of `clock`
// and the peak of `call`.
template <class Result, class Search>
Result stopOnAllocationFailure(Search&& search, int lwbnd, std::size_t points,
                               const Stopwatch& clock, const CallControl& call) {
  try {
    return search();
  } catch (const std::bad_alloc&) {
    Result r;
    r.quality = lwbnd;
    r.upperBound = std::max(lwbnd, static_cast<int>(points));
    r.status = Status::MemoryLimit;
    r.counters.seconds = clock.seconds();
    r.counters.peakBytes = call.control.peak();
    return r;
  }
}

// The sink a call writes to: the one in the options, else the calling thread's.
OutputSink& sinkOf(const Options& options);

// Upper bound, status and counters of a search that returned `quality`: finished, or stopped by
// its control, whose reason becomes the status.
void finish(int quality, const search::SearchStats& stats, const Stopwatch& clock, int& upperBound,
            Status& status, SearchCounters& counters);

}  // namespace reg::detail
