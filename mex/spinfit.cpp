// spinfit: the rotation about the origin that maximises the number of points of X within th of
// some point of Y.   [quality, R] = spinfit(X, Y, th, lwbnd, gap, ml)
#include "core/types.h"
#include "mex/gateway.h"
#include "search/data_indexation.h"
#include "search/imp_spinfit.h"

extern "C" REG_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  using namespace reg;
  mex::checkCall(nlhs, nrhs, prhs, 6, "Invalid number of parameters. Expected 6 parameters.");
  mex::checkPoints(prhs[0]);
  mex::checkPoints(prhs[1]);
  const double th = mex::readScalar(prhs[2], "th");
  const int lwbnd = mex::readInt(prhs[3], "lwbnd");
  const int gap = mex::readInt(prhs[4], "gap");
  const bool useLists = mex::readScalar(prhs[5], "ml") != 0.0;  // NaN selects the lists too

  plhs[1] = mxCreateDoubleMatrix(3, 3, mxREAL);
  const int buckets = search::bucketHint(static_cast<int>(mxGetN(prhs[1])));

  int quality = 0;
  AxisAngle rotation;
  mex::guarded([&] {
    const BorrowedMatrix3X X(mxGetPr(prhs[0]), mxGetN(prhs[0]));
    const BorrowedMatrix3X Y(mxGetPr(prhs[1]), mxGetN(prhs[1]));
    quality =
        useLists
            ? search::bnb_rsearch_3dof_mcirc_ml(X.get(), Y.get(), th, gap, lwbnd, buckets, rotation)
            : search::bnb_rsearch_3dof_mcirc(X.get(), Y.get(), th, gap, lwbnd, buckets, rotation);
  });

  rotationMatrix(rotation, mxGetPr(plhs[1]));
  plhs[0] = mxCreateDoubleScalar(quality);
}
