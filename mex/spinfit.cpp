// spinfit: the rotation about the origin that maximises the number of points of X within th of
// some point of Y.   [quality, R, info] = spinfit(X, Y, th, lwbnd, gap, ml[, options])
#include "core/output.h"
#include "core/types.h"
#include "mex/gateway.h"
#include "registration/registration.h"

extern "C" REG_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  using namespace reg;
  mex::begin("spinfit");
  const bool withOptions =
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
  if (withOptions) mex::readOptions(prhs[6], options);
  options.interrupted = &mex::interruptPending;

  plhs[1] = mxCreateDoubleMatrix(3, 3, mxREAL);
  RotationResult result;
  mex::guarded([&] {
    result = fitRotation(Matrix3X(mxGetPr(prhs[0]), mxGetN(prhs[0])),
                         Matrix3X(mxGetPr(prhs[1]), mxGetN(prhs[1])), options);
  });
  // After the search has released everything: an interrupt leaves here, a budget stop warns.
  mex::reportStop("spinfit", result);

  double* R = mxGetPr(plhs[1]);
  for (int i = 0; i < 9; ++i) R[i] = result.rotation[i];
  plhs[0] = mxCreateDoubleScalar(result.quality);
  if (nlhs > 2) plhs[2] = mex::certificate(result);
}
