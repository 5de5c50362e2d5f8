#include "mex/gateway.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace reg::mex {

void fail(const char* message) {
  mexErrMsgTxt(message);
  // mexErrMsgTxt does not return; the host unwinds the call.
  std::terminate();
}

void checkCall(int nlhs, int nrhs, const mxArray* prhs[], int expectedInputs,
               const char* inputCountMessage) {
  if (nlhs != 2) fail("Invalid number of output variables. Expected 2 LHS vars.");
  if (nrhs != expectedInputs) fail(inputCountMessage);
  if (mxGetM(prhs[0]) != 3) fail("Invalid input. Expected 3xn matrices");
  if (mxGetM(prhs[1]) != 3) fail("Invalid input. Expected 3xn matrices");
  if (!mxIsDouble(prhs[0]) || !mxIsDouble(prhs[1])) {
    fail("Input argument must be of type double.");
  }
}

void checkPoints(const mxArray* points) {
  if (mxIsSparse(points)) fail("Invalid input. Expected full (not sparse) 3xn matrices");
  if (mxIsComplex(points)) fail("Invalid input. Expected real (not complex) 3xn matrices");
  const double* p = mxGetPr(points);
  const std::size_t count = 3 * mxGetN(points);
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(p[i])) fail("Invalid input. Point coordinates must be finite.");
  }
}

double readScalar(const mxArray* a, const char* name) {
  if ((!mxIsNumeric(a) && !mxIsLogical(a)) || mxIsEmpty(a)) {
    char message[128];
    std::snprintf(message, sizeof(message), "Invalid input. Expected %s to be a numeric scalar.",
                  name);
    fail(message);
  }
  return mxGetScalar(a);
}

int readInt(const mxArray* a, const char* name) {
  const double v = readScalar(a, name);
  if (std::isnan(v)) {
    char message[128];
    std::snprintf(message, sizeof(message), "Invalid input. %s must not be NaN.", name);
    fail(message);
  }
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);  // truncation toward zero
}

namespace {

template <class T>
void copyAs(const void* data, std::size_t count, double* out) {
  const T* p = static_cast<const T*>(data);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(p[i]);
}

}  // namespace

void readDoubles(const mxArray* a, std::size_t count, double* out, const char* message) {
  if ((!mxIsNumeric(a) && !mxIsLogical(a)) || mxIsSparse(a) || mxIsComplex(a) ||
      mxGetNumberOfElements(a) < count) {
    fail(message);
  }
  const void* data = mxGetData(a);
  switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS:
      copyAs<double>(data, count, out);
      break;
    case mxSINGLE_CLASS:
      copyAs<float>(data, count, out);
      break;
    case mxINT8_CLASS:
      copyAs<std::int8_t>(data, count, out);
      break;
    case mxUINT8_CLASS:
      copyAs<std::uint8_t>(data, count, out);
      break;
    case mxINT16_CLASS:
      copyAs<std::int16_t>(data, count, out);
      break;
    case mxUINT16_CLASS:
      copyAs<std::uint16_t>(data, count, out);
      break;
    case mxINT32_CLASS:
      copyAs<std::int32_t>(data, count, out);
      break;
    case mxUINT32_CLASS:
      copyAs<std::uint32_t>(data, count, out);
      break;
    case mxINT64_CLASS:
      copyAs<std::int64_t>(data, count, out);
      break;
    case mxUINT64_CLASS:
      copyAs<std::uint64_t>(data, count, out);
      break;
    case mxLOGICAL_CLASS:
      copyAs<mxLogical>(data, count, out);
      break;
    default:
      fail(message);
  }
}

}  // namespace reg::mex
