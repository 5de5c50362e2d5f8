// What the two gateways share: the argument checks and readers, the export of the entry point,
// and the guarded call of a search.
#pragma once

#include <cstddef>
#include <exception>
#include <new>

#include "mex.h"
#include "reg/core/parallel.h"
#include "reg/registration/registration.h"
#include "reg/registration/workflow.h"

#if defined(_WIN32)
#define REG_MEX_EXPORT __declspec(dllexport)
#else
#define REG_MEX_EXPORT __attribute__((visibility("default")))
#endif

namespace reg::mex {

// Asks the host to end the search threads before it unloads the plug-in (`clear spinfit`, exit),
// rather than leaving it to the plug-in's static destructors, which on Windows run where joining
// a thread deadlocks, and names the plug-in for the identifiers of its errors. Called on every
// entry, before anything else.
void begin(const char* name);

// The classes of error a plug-in raises, each with its identifier "<plug-in>:<class>":
// invalidInput (the arguments), memoryLimit (a search refused before it starts: its index cannot
// fit in the memory limit), threads (the system refused to start a search thread), outOfMemory
// (an allocation failed outside any search) and searchFailed (anything else).
constexpr const char* kInvalidInput = "invalidInput";
constexpr const char* kMemoryLimit = "memoryLimit";
constexpr const char* kThreads = "threads";
constexpr const char* kOutOfMemory = "outOfMemory";
constexpr const char* kSearchFailed = "searchFailed";

// Raises a host error with `message` and the identifier of `errorClass`; does not return.
[[noreturn]] void fail(const char* message, const char* errorClass = kInvalidInput);

// The five checks every gateway makes, in this order, with the host's own messages: output count,
// input count, three rows for both point sets, class double for both. Beside the specified call
// (`expectedInputs` inputs, two outputs) a third output is allowed, and one more input when it is
// a struct (the options); every other count gets the specified messages. Returns whether the
// options struct was passed.
bool checkCall(int nlhs, int nrhs, const mxArray* prhs[], int expectedInputs,
               const char* inputCountMessage);

// Fills `options` from the options struct, by the table of reg/registration/options_table.h: every
// entry taken as a plug-in field, spelled in lower camel case (memoryLimit) or as its name
// (memory_limit): the budgets timeLimit, memoryLimit, threads, verbose, and the workflow's voxel,
// maxPoints, maxTargetPoints, refine ('point', 'plane', 'none', or true for 'point') and
// maxIterations. Returns whether an option of the workflow was given, which asks for the
// refinement's outputs in the third output. An unknown field or a value out of range is an error
// with the table's message.
bool readOptions(const mxArray* s, RegistrationOptions& options);

// `plugin('options')`: the table of the options the plug-ins take, as a struct array (name,
// field, kind, default, min, max, requirement, help, argument: a positional argument rather
// than a field, minExcluded). Returns false, doing nothing, for any other call.
bool answerQuery(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// The workflow of a plug-in call on the points as given: no reduction and no refinement unless
// the options asked, the host's own warnings for the setup (raised by warnSetup).
RegistrationOptions pluginWorkflow(const Options& search);

// The setup warnings of a call as host warnings, `name`:thTooLarge, :boxBoundary,
// :rotationOnlyShift. Before reportStop, so that a budget warning stays the last one.
void warnSetup(const char* name, const RegistrationResult& result);

// The third output with the refinement's fields: transform (4x4, or rotation 3x3 for a rotation
// search), fitness, inlierRmse, correspondences, iterations and warnings (a cell of messages).
void addRefinement(mxArray* info, const RegistrationResult& result, bool rotationOnly);

// Asks the host whether the user pressed Ctrl-C; for Options::interrupted (calling thread only).
bool interruptPending();
// Leaves the call as the host's own Ctrl-C does; returns only when the host has no interrupt to
// deliver after all.
void raiseInterrupt();

// After a search, the ending the host expects: an interrupt leaves the call as the host's own
// Ctrl-C does (does not return); a search stopped by a budget warns with the status and the bound
// (`name`: the plug-in, for the warning identifier).
template <class Result>
void reportStop(const char* name, const Result& result);
void reportStop(const char* name, Status status, int quality, int upperBound);

// The third output: status, quality, upperBound and the counters.
mxArray* certificate(Status status, int quality, int upperBound, const SearchCounters& counters);
template <class Result>
mxArray* certificate(const Result& result) {
  return certificate(result.status, result.quality, result.upperBound, result.counters);
}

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

template <class Result>
void reportStop(const char* name, const Result& result) {
  reportStop(name, result.status, result.quality, result.upperBound);
}

// Runs `search`; an exception from it becomes a host error of its class once `search` has
// released what it holds.
template <class Search>
void guarded(Search&& search) {
  char message[320] = {0};
  const char* errorClass = nullptr;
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
    errorClass = kOutOfMemory;
  } catch (const InvalidArgument& e) {
    keep("Invalid input. ");
    append(e.what());
    errorClass = kInvalidInput;
  } catch (const MemoryLimitExceeded& e) {
    keep(e.what());
    errorClass = kMemoryLimit;
  } catch (const parallel::ThreadStartError& e) {
    keep(e.what());
    errorClass = kThreads;
  } catch (const std::exception& e) {
    keep(e.what()[0] != '\0' ? e.what() : "Search failed.");
    errorClass = kSearchFailed;
  }
  // Raised only after the handler has finished, so no exception object is left behind.
  if (errorClass != nullptr) fail(message, errorClass);
}

}  // namespace reg::mex
