// spinfit: the rotation about the origin that maximises the number of points of X within th of
// some point of Y.   [quality, R] = spinfit(X, Y, th, lwbnd, gap, ml)
#include "core/output.h"
#include "core/types.h"
#include "mex/gateway.h"
#include "registration/registration.h"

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

  Options options;
  options.th = th;
  options.lwbnd = lwbnd;
  options.gap = gap;
  options.matchLists = useLists;
  options.output = &consoleOutput();

  plhs[1] = mxCreateDoubleMatrix(3, 3, mxREAL);
  RotationResult result;
  mex::guarded([&] {
    result = fitRotation(Matrix3X(mxGetPr(prhs[0]), mxGetN(prhs[0])),
                         Matrix3X(mxGetPr(prhs[1]), mxGetN(prhs[1])), options);
  });

  double* R = mxGetPr(plhs[1]);
  for (int i = 0; i < 9; ++i) R[i] = result.rotation[i];
  plhs[0] = mxCreateDoubleScalar(result.quality);
}
