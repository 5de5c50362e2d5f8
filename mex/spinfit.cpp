// spinfit: the rotation about the origin that maximises the number of points of X within th of
// some point of Y.   [quality, R, info] = spinfit(X, Y, th, lwbnd, gap, ml[, options])
// The call runs the library's workflow on the points as given (no reduction, no refinement
// unless the options ask), which adds the setup's warnings and leaves the outputs as they were.
#include "mex/gateway.h"
#include "reg/core/output.h"
#include "reg/core/types.h"
#include "reg/registration/registration.h"

extern "C" REG_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  using namespace reg;
  mex::begin("spinfit");
  if (mex::answerQuery(nlhs, plhs, nrhs, prhs)) return;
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
  RegistrationOptions workflow = mex::pluginWorkflow(options);
  workflow.rotationOnly = true;
  const bool more = withOptions && mex::readOptions(prhs[6], workflow);
  workflow.search.interrupted = &mex::interruptPending;

  plhs[1] = mxCreateDoubleMatrix(3, 3, mxREAL);
  RegistrationResult result;
  mex::guarded([&] {
    result = registerClouds(Matrix3X(mxGetPr(prhs[0]), mxGetN(prhs[0])),
                            Matrix3X(mxGetPr(prhs[1]), mxGetN(prhs[1])), workflow);
  });
  // After the search has released everything: the setup's warnings, then an interrupt leaves
  // here, a budget stop warns.
  mex::warnSetup("spinfit", result);
  mex::reportStop("spinfit", result);

  // The rotation of the search, as fitRotation returns it (column-major 3x3).
  double* R = mxGetPr(plhs[1]);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) R[3 * c + r] = result.searchTransform.m[4 * c + r];
  }
  plhs[0] = mxCreateDoubleScalar(result.quality);
  if (nlhs > 2) {
    plhs[2] = mex::certificate(result);
    if (more) mex::addRefinement(plhs[2], result, true);
  }
}
