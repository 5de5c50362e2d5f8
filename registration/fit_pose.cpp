// fitPose lives apart from fitRotation so that a program calling only fitRotation links no
// translation, 6-DOF or refinement code.
#include <algorithm>
#include <cmath>

#include "core/parallel.h"
#include "registration/imp_posefit.h"
#include "registration/imp_spinfit.h"
#include "registration/pose_search.h"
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
  search::TranslationSearchSpaceRegion3DOF region{box.lo, box.hi};
  // The rotation searches see X moved by every translation of the box: its extent is that of X
  // moved by the farthest corner.
  double extent = detail::largestNorm(Y);
  for (int corner = 0; corner < 8; ++corner) {
    const Vector3 t{(corner & 1) ? box.hi.x : box.lo.x, (corner & 2) ? box.hi.y : box.lo.y,
                    (corner & 4) ? box.hi.z : box.lo.z};
    extent = std::max(extent, detail::largestNorm(X, t));
  }
  detail::checkResolution(options.th, extent);
  if (options.nestedSearch) {
    // Its first rotation search, over the whole box, has the widest threshold and the largest
    // index.
    const Vector3 c = region.centre();
    OwnedMatrix3X S(X.n);
    for (std::size_t i = 0; i < X.n; ++i) {
      for (int k = 0; k < 3; ++k) S.col(i)[k] = X.col(i)[k] + (k == 0 ? c.x : k == 1 ? c.y : c.z);
    }
    detail::checkIndexFits(search::estimateIndex(S, Y, options.th + 0.5 * region.diagonal()),
                           detail::memoryLimitOf(options), X.n);
  }
  const out::Scope scope(detail::sinkOf(options));
  const detail::Stopwatch clock;
  detail::CallControl call(options);

  const int threads = parallel::resolveThreads(options.threads);
  PoseResult r;
  search::SearchStats stats;
  stats.control = &call.control;
  if (options.nestedSearch) {
    r.quality = options.matchLists ? search::nestedbnb_search_6dof_mcirc_ml(
                                         X, Y, options.th, options.gap, options.lwbnd, region,
                                         r.transform, options.localRefinement, &stats, threads)
                                   : search::nestedbnb_search_6dof_mcirc(
                                         X, Y, options.th, options.gap, options.lwbnd, region,
                                         &search::bnb_rsearch_3dof_mcirc, r.transform,
                                         options.localRefinement, &stats, threads);
  } else {
    r.quality =
        search::bnb_search_6dof_kdtree(X, Y, options.th, options.gap, options.lwbnd, region,
                                       r.transform, options.localRefinement, &stats, threads);
  }
  detail::finish(r.quality, stats, clock, r.upperBound, r.status, r.counters);
  return r;
}

}  // namespace reg
