// Complete rotation searches: the computation behind the spinfit plug-in, and the rotation search
// function handed to the 6-DOF searches.
#pragma once

#include "reg/core/types.h"
#include "reg/search/bnb_search.h"
#include "reg/search/data_indexation.h"

namespace reg::search {

// The rotation about the origin that maximises the number of points of X within th of some point
// of Y (closed test), by best-first branch-and-bound over the cube [-π, π]³ of rotation vectors.
// Returns the best quality, or lwbnd when no rotation beats it; `result` is always written (the
// identity when nothing beats lwbnd). A negative lwbnd prunes nothing.
int bnb_rsearch_3dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           int buckets, AxisAngle& result);
int bnb_rsearch_3dof_mcirc(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                           int buckets, AxisAngle& result, SearchStats* stats,
                           LoopSettings settings = {});

// The same search with states carrying match lists, so that the bounds of small cubes test only
// the points still able to match.
int bnb_rsearch_3dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                              int buckets, AxisAngle& result);
int bnb_rsearch_3dof_mcirc_ml(const Matrix3X& X, const Matrix3X& Y, double th, int gap, int lwbnd,
                              int buckets, AxisAngle& result, SearchStats* stats,
                              LoopSettings settings = {});

// States expanded per round by the rotation searches of fitRotation, at every thread count: enough
// children per round to keep a machine's cores busy, few enough that the rounds rarely expand a
// cube that the classic loop would have pruned. With gap 0 every batch size gives the optimum;
// fitRotation runs searches with a gap one state per round, as the classic loop does.
constexpr int kRotationBatch = 16;
// A cube joins a round only while its bound is within 1% of the round's first: on easy cases the
// bounds below that are pruned once the first cubes' children are bounded (1,000 points without
// outliers: 153 cubes expanded in full rounds, 105 with the band, 91 one at a time), while on
// hard ones the top cubes' bounds lie closer together and the rounds stay full.
constexpr double kRotationBand = 0.01;

}  // namespace reg::search
