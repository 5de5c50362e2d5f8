// What the front-door calls share: argument checks, the sink of a call, the result epilogue.
#pragma once

#include <chrono>

#include "registration/registration.h"
#include "search/data_indexation.h"

namespace reg::detail {

// Throws InvalidArgument unless th is a positive finite number.
void checkThreshold(double th);
// Throws InvalidArgument when a coordinate of P is not finite.
void checkPoints(const Matrix3X& P, const char* name);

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

// Upper bound, status and counters of a finished search that returned `quality`.
void finish(int quality, const search::SearchStats& stats, const Stopwatch& clock, int& upperBound,
            Status& status, SearchCounters& counters);

}  // namespace reg::detail
