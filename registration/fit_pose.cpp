// fitPose lives apart from fitRotation so that a program calling only fitRotation (the spinfit
// plug-in) links no translation, nested or refinement code.
#include <cmath>

#include "core/parallel.h"
#include "registration/imp_posefit.h"
#include "registration/imp_spinfit.h"
#include "registration/registration.h"
#include "registration/registration_detail.h"
#include "translation/translation_region.h"

namespace reg {

PoseResult fitPose(const Matrix3X& X, const Matrix3X& Y, const TranslationBox& box,
                   const Options& options) {
  detail::checkThreshold(options.th);
  detail::checkPoints(X, "X");
  detail::checkPoints(Y, "Y");
  for (double v : {box.lo.x, box.lo.y, box.lo.z, box.hi.x, box.hi.y, box.hi.z}) {
    // The midpoint of an infinite interval is infinite: such a box would be split forever.
    if (!std::isfinite(v)) throw InvalidArgument("The translation box must be finite.");
  }
  const out::Scope scope(detail::sinkOf(options));
  const detail::Stopwatch clock;

  const int threads = parallel::resolveThreads(options.threads);
  PoseResult r;
  search::SearchStats stats;
  search::TranslationSearchSpaceRegion3DOF region{box.lo, box.hi};
  r.quality = options.matchLists ? search::nestedbnb_search_6dof_mcirc_ml(
                                       X, Y, options.th, options.gap, options.lwbnd, region,
                                       r.transform, options.localRefinement, &stats, threads)
                                 : search::nestedbnb_search_6dof_mcirc(
                                       X, Y, options.th, options.gap, options.lwbnd, region,
                                       &search::bnb_rsearch_3dof_mcirc, r.transform,
                                       options.localRefinement, &stats, threads);
  detail::finish(r.quality, stats, clock, r.upperBound, r.status, r.counters);
  return r;
}

}  // namespace reg
