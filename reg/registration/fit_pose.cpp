// fitPose lives apart from fitRotation so that a program calling only fitRotation links no
// translation, 6-DOF or refinement code.
#include <algorithm>
#include <cmath>

#include "reg/core/parallel.h"
#include "reg/registration/imp_posefit.h"
#include "reg/registration/imp_spinfit.h"
#include "reg/registration/pose_search.h"
#include "reg/registration/registration.h"
#include "reg/registration/registration_detail.h"
#include "reg/translation/translation_region.h"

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
  // The search sees the problem at unit scale (the offsets of the box with it): the same answer
  // for the problem at any scale, the translation scaled back.
  TranslationBox scaled = box;
  const detail::UnitScale unit(X, Y, options.th, &scaled);
  search::TranslationSearchSpaceRegion3DOF region{scaled.lo, scaled.hi};
  // The rotation searches see X moved by every translation of the box: its extent is that of X
  // moved by the farthest corner.
  double extent = detail::largestNorm(unit.Y());
  for (int corner = 0; corner < 8; ++corner) {
    const Vector3 t{(corner & 1) ? region.hi.x : region.lo.x,
                    (corner & 2) ? region.hi.y : region.lo.y,
                    (corner & 4) ? region.hi.z : region.lo.z};
    extent = std::max(extent, detail::largestNorm(unit.X(), t));
  }
  detail::checkResolution(unit.th(), extent);
  if (options.nestedSearch) {
    // Its first rotation search, over the whole box, has the widest threshold and the largest
    // index.
    const Vector3 c = region.centre();
    OwnedMatrix3X S(X.n);
    for (std::size_t i = 0; i < X.n; ++i) {
      for (int k = 0; k < 3; ++k) {
        S.col(i)[k] = unit.X().col(i)[k] + (k == 0 ? c.x : k == 1 ? c.y : c.z);
      }
    }
    detail::checkIndexFits(search::estimateIndex(S, unit.Y(), unit.th() + 0.5 * region.diagonal()),
                           detail::memoryLimitOf(options), X.n);
  }
  const out::Scope scope(detail::sinkOf(options));
  const detail::Stopwatch clock;
  detail::CallControl call(options);

  const int threads = parallel::resolveThreads(options.threads);
  PoseResult r = detail::stopOnAllocationFailure<PoseResult>(
      [&] {
        PoseResult found;
        search::SearchStats stats;
        stats.control = &call.control;
        if (options.nestedSearch) {
          found.quality =
              options.matchLists
                  ? search::nestedbnb_search_6dof_mcirc_ml(
                        unit.X(), unit.Y(), unit.th(), options.gap, options.lwbnd, region,
                        found.transform, options.localRefinement, &stats, threads)
                  : search::nestedbnb_search_6dof_mcirc(
                        unit.X(), unit.Y(), unit.th(), options.gap, options.lwbnd, region,
                        &search::bnb_rsearch_3dof_mcirc, found.transform, options.localRefinement,
                        &stats, threads);
        } else {
          found.quality = search::bnb_search_6dof_kdtree(unit.X(), unit.Y(), unit.th(), options.gap,
                                                         options.lwbnd, region, found.transform,
                                                         options.localRefinement, &stats, threads);
        }
        detail::finish(found.quality, stats, clock, found.upperBound, found.status, found.counters);
        return found;
      },
      options.lwbnd, X.n, clock, call);
  const Vector3 t = unit.toOriginal({r.transform.m[12], r.transform.m[13], r.transform.m[14]});
  r.transform.m[12] = t.x;
  r.transform.m[13] = t.y;
  r.transform.m[14] = t.z;
  return r;
}

}  // namespace reg
