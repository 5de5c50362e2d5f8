#include "registration/registration.h"

#include <cmath>

#include "core/parallel.h"
#include "registration/imp_spinfit.h"
#include "registration/registration_detail.h"
#include "search/data_indexation.h"

namespace reg {

namespace detail {

void checkThreshold(double th) {
  if (!(th > 0.0) || !std::isfinite(th)) {
    throw InvalidArgument("th must be a positive finite number.");
  }
}

void checkPoints(const Matrix3X& P, const char* name) {
  if (P.n > 0 && P.data == nullptr) throw InvalidArgument(std::string(name) + " has no data.");
  for (std::size_t i = 0; i < 3 * P.n; ++i) {
    if (!std::isfinite(P.data[i])) {
      throw InvalidArgument(std::string("The coordinates of ") + name + " must be finite.");
    }
  }
}

void finish(int quality, const search::SearchStats& stats, const Stopwatch& clock, int& upperBound,
            Status& status, SearchCounters& counters) {
  // The highest bound still open, never below the quality returned.
  upperBound = stats.openBound > quality ? stats.openBound : quality;
  status = upperBound <= quality ? Status::Optimal : Status::WithinGap;
  counters = {stats.expanded, stats.bounded, clock.seconds()};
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
  const out::Scope scope(detail::sinkOf(options));
  const detail::Stopwatch clock;

  RotationResult r;
  search::SearchStats stats;
  const int buckets = search::bucketHint(static_cast<int>(Y.n));
  // With a gap, which quality within it comes back depends on the order of the expansions: one
  // state per round (its children still bounded in parallel) keeps the classic loop's answer.
  const search::LoopSettings settings{parallel::resolveThreads(options.threads),
                                      options.gap > 0 ? 1 : search::kRotationBatch};
  r.quality = options.matchLists
                  ? search::bnb_rsearch_3dof_mcirc_ml(X, Y, options.th, options.gap, options.lwbnd,
                                                      buckets, r.axisAngle, &stats, settings)
                  : search::bnb_rsearch_3dof_mcirc(X, Y, options.th, options.gap, options.lwbnd,
                                                   buckets, r.axisAngle, &stats, settings);
  rotationMatrix(r.axisAngle, r.rotation);
  detail::finish(r.quality, stats, clock, r.upperBound, r.status, r.counters);
  return r;
}

}  // namespace reg
