// What the two gateways share: the argument checks and readers, the export of the entry point,
// and the guarded call of a search.
#pragma once

#include <cstddef>
#include <exception>
#include <new>

#include "mex.h"
#include "registration/registration.h"

#if defined(_WIN32)
#define REG_MEX_EXPORT __declspec(dllexport)
#else
#define REG_MEX_EXPORT __attribute__((visibility("default")))
#endif

namespace reg::mex {

// Raises a host error with `message`; does not return.
[[noreturn]] void fail(const char* message);

// The five checks every gateway makes, in this order, with the host's own messages: output count,
// input count, three rows for both point sets, class double for both.
void checkCall(int nlhs, int nrhs, const mxArray* prhs[], int expectedInputs,
               const char* inputCountMessage);

// After the checks above: a point matrix must be dense, real and finite, since it is read as a
// plain 3xn array of doubles and searched with exact comparisons.
void checkPoints(const mxArray* points);

// A numeric or logical scalar (first element, any class, real part), read by value. `name` is used
// in the error message for an empty or non-numeric input.
double readScalar(const mxArray* a, const char* name);

// readScalar truncated toward zero to an int; NaN is an error, values beyond the range of int
// saturate at INT_MIN or INT_MAX (a bound nothing can beat, or a tolerance that accepts anything).
int readInt(const mxArray* a, const char* name);

// The first `count` elements of a dense, real, numeric array of any class, as doubles; an error
// when it has fewer elements.
void readDoubles(const mxArray* a, std::size_t count, double* out, const char* message);

// Runs `search`; an exception from it (an allocation failure, say) becomes a host error once
// `search` has released what it holds.
template <class Search>
void guarded(Search&& search) {
  char message[256] = {0};
  auto keep = [&message](const char* text) {
    std::size_t i = 0;
    for (; text[i] != '\0' && i + 1 < sizeof(message); ++i) message[i] = text[i];
    message[i] = '\0';
  };
  auto append = [&message](const char* text) {
    std::size_t i = 0;
    while (message[i] != '\0') ++i;
    for (; *text != '\0' && i + 1 < sizeof(message); ++i) message[i] = *text++;
    message[i] = '\0';
  };
  try {
    search();
  } catch (const std::bad_alloc&) {
    keep("Out of memory.");
  } catch (const InvalidArgument& e) {
    keep("Invalid input. ");
    append(e.what());
  } catch (const std::exception& e) {
    keep(e.what()[0] != '\0' ? e.what() : "Search failed.");
  }
  // Raised only after the handler has finished, so no exception object is left behind.
  if (message[0] != '\0') fail(message);
}

}  // namespace reg::mex
