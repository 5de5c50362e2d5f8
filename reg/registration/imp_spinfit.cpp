#include "reg/registration/imp_spinfit.h"

#include <memory>

#include "reg/rotation/mcirc_indexation.h"
#include "reg/rotation/rotation_region.h"
#include "reg/search/bnb_search.h"
#include "reg/search/control.h"

namespace reg::search {

namespace {

using Cube = RotationSearchSpaceRegion3DOFS8;

template <bool WithLists>
int rotationSearch(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd, int buckets,
                   AxisAngle& result, SearchStats* stats, LoopSettings settings) {
  Cube region = Cube::whole();
  std::unique_ptr<DataIndexation<Cube>> dsi(new MCircIndexation<Cube>(X, Y, th));
  dsi->sweep();
  // A sweep cut short by a stop leaves points out of the index: nothing is proven, and every
  // point of X may still match.
  const SearchControl* control = controlOf(stats);
  if (control != nullptr && control->stopped()) {
    if (stats != nullptr) stats->openBound = static_cast<int>(X.n);
    result = region.centreRotation();
    return lwbnd;
  }
  // The loops take lwbnd before gap.
  const int q =
      WithLists ? bnb_search_ml_table<Cube, 8>(*dsi, lwbnd, gap, buckets, region, stats, settings)
                : bnb_search_table<Cube, 8>(*dsi, lwbnd, gap, buckets, region, stats, settings);
  dsi.reset();
  // Unchanged (the whole cube, centred at the origin) when nothing beat lwbnd: the identity.
  result = region.centreRotation();
  return q;
}

}  // namespace

int bnb_rsearch_3dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           int buckets, AxisAngle& result, SearchStats* stats,
                           LoopSettings settings) {
  return rotationSearch<false>(X, Y, th, gap, lwbnd, buckets, result, stats, settings);
}

int bnb_rsearch_3dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           int buckets, AxisAngle& result) {
  return rotationSearch<false>(X, Y, th, gap, lwbnd, buckets, result, nullptr, {});
}

int bnb_rsearch_3dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                              int buckets, AxisAngle& result, SearchStats* stats,
                              LoopSettings settings) {
  return rotationSearch<true>(X, Y, th, gap, lwbnd, buckets, result, stats, settings);
}

int bnb_rsearch_3dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                              int buckets, AxisAngle& result) {
  return rotationSearch<true>(X, Y, th, gap, lwbnd, buckets, result, nullptr, {});
}

}  // namespace reg::search
