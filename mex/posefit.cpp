// posefit: the rigid transform, with its translation in a given box, that maximises the number of
// points of X within th of some point of Y.
//   [quality, T, info] = posefit(X, Y, th, box, lwbnd, gap, ml, useLocal[, options])
#include <cmath>
#include <cstdio>

#include "core/output.h"
#include "core/types.h"
#include "mex/gateway.h"
#include "registration/registration.h"

extern "C" REG_MEX_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                           const mxArray* prhs[]) {
  using namespace reg;
  mex::begin("posefit");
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
  if (withOptions) mex::readOptions(prhs[8], options);
  options.interrupted = &mex::interruptPending;
  const TranslationBox box{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};

  plhs[1] = mxCreateDoubleMatrix(4, 4, mxREAL);
  PoseResult result;
  mex::guarded([&] {
    result = fitPose(Matrix3X(mxGetPr(prhs[0]), mxGetN(prhs[0])),
                     Matrix3X(mxGetPr(prhs[1]), mxGetN(prhs[1])), box, options);
  });
  // After the search has released everything: an interrupt leaves here, a budget stop warns.
  mex::reportStop("posefit", result);

  double* out = mxGetPr(plhs[1]);
  for (int i = 0; i < 16; ++i) out[i] = result.transform.m[i];
  plhs[0] = mxCreateDoubleScalar(result.quality);
  if (nlhs > 2) plhs[2] = mex::certificate(result);
}
