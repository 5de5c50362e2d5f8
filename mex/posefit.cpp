// posefit: the rigid transform, with its translation in a given box, that maximises the number of
// points of X within th of some point of Y.
//   [quality, T] = posefit(X, Y, th, box, lwbnd, gap, ml, useLocal)
#include <cmath>

#include "core/types.h"
#include "mex/gateway.h"
#include "search/imp_posefit.h"
#include "search/imp_spinfit.h"
#include "translation/translation_region.h"

extern "C" REG_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  using namespace reg;
  mex::checkCall(nlhs, nrhs, prhs, 8, "Invalid number of parameters. Expected 8 parameters.");
  mex::checkPoints(prhs[0]);
  mex::checkPoints(prhs[1]);
  const double th = mex::readScalar(prhs[2], "th");
  // An infinite bound makes boxes that halving never shrinks (the midpoint of [0, Inf] is Inf), so
  // the outer search would split forever: the box must be finite.
  double b[6];
  mex::readDoubles(prhs[3], 6, b,
                   "Invalid input. Expected a numeric translation box of 6 elements.");
  for (double v : b) {
    if (!std::isfinite(v)) mex::fail("Invalid input. The translation box must be finite.");
  }
  const int lwbnd = mex::readInt(prhs[4], "lwbnd");
  const int gap = mex::readInt(prhs[5], "gap");
  const bool useLists = mex::readScalar(prhs[6], "ml") != 0.0;        // NaN selects the lists too
  const bool useLocal = mex::readScalar(prhs[7], "useLocal") != 0.0;  // and the refinement

  plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
  search::TranslationSearchSpaceRegion3DOF box{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
  Transform3 pose = Transform3::identity();

  int quality = 0;
  mex::guarded([&] {
    const BorrowedMatrix3X X(mxGetPr(prhs[0]), mxGetN(prhs[0]));
    const BorrowedMatrix3X Y(mxGetPr(prhs[1]), mxGetN(prhs[1]));
    quality = useLists ? search::nestedbnb_search_6dof_mcirc_ml(X.get(), Y.get(), th, gap, lwbnd,
                                                                box, pose, useLocal)
                       : search::nestedbnb_search_6dof_mcirc(X.get(), Y.get(), th, gap, lwbnd, box,
                                                             &search::bnb_rsearch_3dof_mcirc, pose,
                                                             useLocal);
  });

  double* out = mxGetPr(plhs[1]);
  for (int i = 0; i < 16; ++i) out[i] = pose.m[i];
  plhs[0] = mxCreateDoubleScalar(quality);
}
