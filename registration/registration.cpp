/*
 * Checks the inputs of a fit, runs the rotation search on them and turns what the search leaves
 * behind into a result with a bound, a status and counters. The checks come first and throw, so
 * bad input or an oversized index ends the call before any searching. The limits and stop requests
 * in the options go into one control object, which the search reaches through its statistics. The
 * same statistics are read afterwards to tell a proven optimum from an early stop.
 */
#include "registration/registration.h"

#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/parallel.h"
#include "registration/imp_spinfit.h"
#include "registration/registration_detail.h"
#include "search/data_indexation.h"

namespace reg {

namespace detail {

// The comparison is negated so that NaN, for which every comparison is false, is refused along
// with zero and negative values; infinity is left to the second test.
void checkThreshold(double th) {
  if (!(th > 0.0) || !std::isfinite(th)) {
    throw InvalidArgument("th must be a positive finite number.");
  }
}

// An empty set passes even with null data. The loop reads the coordinates as one flat run of 3 * n
// values.
void checkPoints(const Matrix3X& P, const char* name) {
  if (P.n > 0 && P.data == nullptr) throw InvalidArgument(std::string(name) + " has no data.");
  for (std::size_t i = 0; i < 3 * P.n; ++i) {
    if (!std::isfinite(P.data[i])) {
      throw InvalidArgument(std::string("The coordinates of ") + name + " must be finite.");
    }
  }
}

// A threshold equal to the limit passes. When all points lie at the origin the extent is 0, and so
// is the limit.
void checkResolution(double th, double extent) {
  if (th < kMinRelativeThreshold * extent) {
    std::ostringstream message;
    message << "th = " << th << " is below the resolution of the search: it must be at least "
            << kMinRelativeThreshold << " times the largest point norm (" << extent
            << "), that is at least " << kMinRelativeThreshold * extent << ".";
    throw InvalidArgument(message.str());
  }
}

// The shift is added to each point before its norm is taken: (1, 2, 2) with no shift gives 3. An
// empty set gives 0. A NaN norm would lose the comparison in std::max and go unnoticed, so
// coordinates are checked for finiteness first.
double largestNorm(const Matrix3X& P, const Vector3& shift) {
  double largest = 0.0;
  for (std::size_t i = 0; i < P.n; ++i) {
    const double* p = P.col(i);
    const double x = p[0] + shift.x, y = p[1] + shift.y, z = p[2] + shift.z;
    largest = std::max(largest, std::sqrt(x * x + y * y + z * z));
  }
  return largest;
}

std::size_t memoryLimitOf(const Options& options) {
  if (options.memoryLimit > 0) return options.memoryLimit;
  std::size_t physical = 0;
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  // Windows requires the structure's size to be filled in before the call, which fails otherwise.
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) != 0) physical = static_cast<std::size_t>(status.ullTotalPhys);
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot give; cast to an unsigned type, that would become a
  // huge memory size.
  if (pages > 0 && page > 0)
    physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#endif
  // Where the size of the memory is unknown, 4 GB.
  return physical > 0 ? physical / 2 : (std::size_t{4} << 30);
}

namespace {

// "950 kB", "7.1 MB", "39.5 GB": three significant digits.
std::string sizeText(std::size_t bytes) {
  // Units are powers of 1024: 1536 bytes print as "1.5 kB".
  std::ostringstream text;
  text.precision(3);
  const double b = static_cast<double>(bytes);
  if (b < 1048576.0) {
    text << b / 1024.0 << " kB";
  } else if (b < 1073741824.0) {
    text << b / 1048576.0 << " MB";
  } else {
    text << b / 1073741824.0 << " GB";
  }
  return text.str();
}

}  // namespace

// An estimate equal to the limit is accepted.
void checkIndexFits(const search::IndexEstimate& estimate, std::size_t limit, std::size_t points) {
  const std::size_t bytes = estimate.bytes();
  if (bytes <= limit) return;
  std::ostringstream message;
  message << "The rotation index would need about " << sizeText(bytes) << " (" << estimate.trees
          << " of " << points << " points with " << estimate.patches
          << " caps), more than the memory limit of " << sizeText(limit)
          << ". Use fewer points, a smaller th, or a larger memoryLimit.";
  throw MemoryLimitExceeded(message.str());
}

CallControl::CallControl(const Options& options) {
  control.setTimeLimit(options.timeLimit);
  control.setMemoryLimit(memoryLimitOf(options));
  control.setCancelFlag(options.cancel);
  if (options.interrupted) control.setInterrupted(options.interrupted);
  control.setVerbose(options.verbose);
}

// With quality 90 and an open bound of 95, the upper bound is 95 and the status WithinGap; with an
// open bound of 90 or less, both numbers are 90 and the status is Optimal.
void finish(int quality, const search::SearchStats& stats, const Stopwatch& clock, int& upperBound,
            Status& status, SearchCounters& counters) {
  // The highest bound still open, never below the quality returned.
  upperBound = stats.openBound > quality ? stats.openBound : quality;
  status = upperBound <= quality ? Status::Optimal : Status::WithinGap;
  counters = {stats.expanded, stats.bounded, clock.seconds(), 0};
  if (stats.control == nullptr) return;
  counters.peakBytes = stats.control->peak();
  // A stop reason replaces the status worked out from the bounds, even Optimal.
  switch (stats.control->reason()) {
    case search::StopReason::None:
      break;
    case search::StopReason::TimeLimit:
      status = Status::TimeLimit;
      break;
    case search::StopReason::MemoryLimit:
      status = Status::MemoryLimit;
      break;
    case search::StopReason::Cancelled:
      status = Status::Cancelled;
      break;
  }
}

OutputSink& sinkOf(const Options& options) {
  return options.output != nullptr ? *options.output : out::current();
}

}  // namespace detail

const char* toString(Status status) {
  switch (status) {
    case Status::Optimal:
      return "optimal";
    case Status::WithinGap:
      return "within gap";
    case Status::TimeLimit:
      return "time limit";
    case Status::MemoryLimit:
      return "memory limit";
    case Status::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

RotationResult fitRotation(const Matrix3X& X, const Matrix3X& Y, const Options& options) {
  detail::checkThreshold(options.th);
  detail::checkPoints(X, "X");
  detail::checkPoints(Y, "Y");
  detail::checkResolution(options.th, std::max(detail::largestNorm(X), detail::largestNorm(Y)));
  detail::checkIndexFits(search::estimateIndex(X, Y, options.th), detail::memoryLimitOf(options),
                         X.n);
  const out::Scope scope(detail::sinkOf(options));
  // Started after the checks, so the time reported leaves them out.
  const detail::Stopwatch clock;
  detail::CallControl call(options);

  RotationResult r;
  search::SearchStats stats;
  // Both the search and finish reach the control through this pointer, so call has to outlive
  // their use of stats.
  stats.control = &call.control;
  const int buckets = search::bucketHint(static_cast<int>(Y.n));
  // With a gap, which quality within it comes back depends on the order of the expansions: one
  // state per round (its children still bounded in parallel) keeps the classic loop's answer.
  const search::LoopSettings settings{parallel::resolveThreads(options.threads),
                                      options.gap > 0 ? 1 : search::kRotationBatch,
                                      search::kRotationBand};
  r.quality = options.matchLists
                  ? search::bnb_rsearch_3dof_mcirc_ml(X, Y, options.th, options.gap, options.lwbnd,
                                                      buckets, r.axisAngle, &stats, settings)
                  : search::bnb_rsearch_3dof_mcirc(X, Y, options.th, options.gap, options.lwbnd,
                                                   buckets, r.axisAngle, &stats, settings);
  // The search reports its rotation as an axis-angle vector; the matrix is derived from it, so
  // this must follow the search.
  rotationMatrix(r.axisAngle, r.rotation);
  detail::finish(r.quality, stats, clock, r.upperBound, r.status, r.counters);
  return r;
}

}  // namespace reg
