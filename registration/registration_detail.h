// What the front-door calls share: argument checks, the sink of a call, the result epilogue.
#pragma once

#include <chrono>
#include <cstddef>

#include "registration/registration.h"
#include "rotation/mcirc_indexation.h"
#include "search/control.h"
#include "search/data_indexation.h"

namespace reg::detail {

// Throws InvalidArgument unless th is a positive finite number.
void checkThreshold(double th);
// Throws InvalidArgument when a coordinate of P is not finite.
void checkPoints(const Matrix3X& P, const char* name);
// Throws InvalidArgument when th is below kMinRelativeThreshold times `extent`, the largest norm
// of a point the search rotates or matches.
void checkResolution(double th, double extent);
// The largest norm of a point of P moved by `shift`.
double largestNorm(const Matrix3X& P, const Vector3& shift = {0.0, 0.0, 0.0});

// Options::memoryLimit, with 0 resolved to the default share of the physical memory.
std::size_t memoryLimitOf(const Options& options);
// Throws MemoryLimitExceeded when an index of the estimated size cannot fit in `limit`.
void checkIndexFits(const search::IndexEstimate& estimate, std::size_t limit, std::size_t points);

// The control of one front-door call, set up from the options, and installed for the searches
// that the calling thread runs through a plain RotationSearchFn.
class CallControl {
 public:
  explicit CallControl(const Options& options);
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

// The sink a call writes to: the one in the options, else the calling thread's.
OutputSink& sinkOf(const Options& options);

// Upper bound, status and counters of a search that returned `quality`: finished, or stopped by
// its control, whose reason becomes the status.
void finish(int quality, const search::SearchStats& stats, const Stopwatch& clock, int& upperBound,
            Status& status, SearchCounters& counters);

}  // namespace reg::detail
