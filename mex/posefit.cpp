// posefit: the rigid transform, with its translation in a given box, that maximises the number of
// points of X within th of some point of Y.
//   [quality, T, info] = posefit(X, Y, th, box, lwbnd, gap, ml, useLocal[, options])
// The call runs the library's workflow on the points as given (no reduction, no refinement
// unless the options ask), which adds the setup's warnings and leaves the outputs as they were.
#include <cmath>
#include <cstdio>

#include "mex/gateway.h"
#include "reg/core/output.h"
#include "reg/core/types.h"
#include "reg/registration/registration.h"

extern "C" REG_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  using namespace reg;
  mex::begin("posefit");
  if (mex::answerQuery(nlhs, plhs, nrhs, prhs)) return;
  const bool withOptions =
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
  // An inverted interval holds no offset: nothing could be searched, and its "halves" would not
  // lie inside it.
  for (int k = 0; k < 3; ++k) {
    if (b[k] > b[k + 3]) {
      char message[200];
      std::snprintf(message, sizeof(message),
                    "Invalid input. The translation box is [lo.x lo.y lo.z hi.x hi.y hi.z]: its "
                    "lower bound in %c (%g) is above its upper bound (%g).",
                    "xyz"[k], b[k], b[k + 3]);
      mex::fail(message);
    }
  }
  const int lwbnd = mex::readInt(prhs[4], "lwbnd");
  const int gap = mex::readInt(prhs[5], "gap");
  const bool useLists = mex::readScalar(prhs[6], "ml") != 0.0;        // NaN selects the lists too
  const bool useLocal = mex::readScalar(prhs[7], "useLocal") != 0.0;  // and the refinement

  Options options;
  options.th = th;
  options.lwbnd = lwbnd;
  options.gap = gap;
  options.matchLists = useLists;
  options.localRefinement = useLocal;
  options.output = &consoleOutput();
  RegistrationOptions workflow = mex::pluginWorkflow(options);
  workflow.box = {{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
  const bool more = withOptions && mex::readOptions(prhs[8], workflow);
  workflow.search.interrupted = &mex::interruptPending;

  plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
  RegistrationResult result;
  mex::guarded([&] {
    result = registerClouds(Matrix3X(mxGetPr(prhs[0]), mxGetN(prhs[0])),
                            Matrix3X(mxGetPr(prhs[1]), mxGetN(prhs[1])), workflow);
  });
  // After the search has released everything: the setup's warnings, then an interrupt leaves
  // here, a budget stop warns.
  mex::warnSetup("posefit", result);
  mex::reportStop("posefit", result);

  double* out = mxGetPr(plhs[1]);
  for (int i = 0; i < 16; ++i) out[i] = result.searchTransform.m[i];
  plhs[0] = mxCreateDoubleScalar(result.quality);
  if (nlhs > 2) {
    plhs[2] = mex::certificate(result);
    if (more) mex::addRefinement(plhs[2], result, false);
  }
}
