/*
 * Translates between the host's mxArray values and the registration library's types, in both
 * directions, for the plug-ins. A call first records its name through begin, may be answered by
 * answerQuery, and is otherwise checked by checkCall and checkPoints before the readers copy
 * scalars and the box out. pluginWorkflow then supplies base settings that readOptions overwrites
 * from the options struct. After the search, warnSetup and reportStop turn its ending into host
 * warnings or an interrupt, and certificate builds the struct that addRefinement extends. Errors
 * found here go through fail, which reads the shared pluginName, so begin has to run before
 * anything that can fail.
 */
#include "mex/gateway.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "reg/core/parallel.h"
#include "reg/registration/options_table.h"

// The Octave plug-ins are compiled with REG_HOST_OCTAVE (CMake and build_mex.m); everything else
// is built for MATLAB.
#if defined(REG_HOST_OCTAVE)
#include <octave/quit.h>
#else
// MATLAB's own interrupt test (libut), undocumented but stable.
extern "C" bool utIsInterruptPending(void);
#endif

namespace reg::mex {

#if defined(REG_HOST_OCTAVE)
// Octave's SIGINT handler sets octave_signal_caught; octave_quit() then throws the host's own
// interrupt exception, which takes the user back to the prompt.
bool interruptPending() {
  // Only tests the flag and throws nothing, so a running search can poll it and still unwind in
  // its own way.
  return octave_signal_caught != 0;
}
void raiseInterrupt() {
  // Returns normally when no signal is pending, so callers need a path for that case.
  octave_quit();
}
#else
// MATLAB keeps the Ctrl-C pending: once the plug-in returns an error, MATLAB ends the statement
// as for any other interrupt.
bool interruptPending() {
  return utIsInterruptPending();
}
void raiseInterrupt() {
  mexErrMsgIdAndTxt("MATLAB:interrupted", "Interrupted by the user (Ctrl-C).");
}
#endif

namespace {
// Wrapped in a plain function because mexAtExit takes a pointer to a function without arguments.
void endThreads() {
  parallel::shutdown();
}
}  // namespace

// The plug-in this copy of the gateway serves (each plug-in links its own).
const char* pluginName = "reg";

void begin(const char* name) {
  // Keeps the pointer, not a copy: the name has to outlive the plug-in's use, as the string
  // literals passed by the entry points do.
  pluginName = name;
  mexAtExit(&endThreads);
}

void fail(const char* message, const char* errorClass) {
  char identifier[64];
  // snprintf cuts the identifier at 63 characters rather than overrunning the buffer.
  std::snprintf(identifier, sizeof(identifier), "%s:%s", pluginName, errorClass);
  // The message goes in as an argument, not as the format, so a percent sign in it (from an option
  // name, say) is printed as it stands.
  mexErrMsgIdAndTxt(identifier, "%s", message);
  // mexErrMsgIdAndTxt does not return; the host unwinds the call.
  std::terminate();
}

bool checkCall(int nlhs, int nrhs, const mxArray* prhs[], int expectedInputs,
               const char* inputCountMessage) {
  // Both entry points write plhs[1] unconditionally, so fewer than two outputs must be refused
  // here.
  if (nlhs != 2 && nlhs != 3) fail("Invalid number of output variables. Expected 2 LHS vars.");
  // The count is tested first, so prhs[nrhs - 1] exists when it is looked at. With 8 expected
  // inputs, a ninth counts as options only if prhs[8] is a struct; a ninth of another class gets
  // the input count message.
  const bool withOptions = nrhs == expectedInputs + 1 && mxIsStruct(prhs[nrhs - 1]);
  if (nrhs != expectedInputs && !withOptions) fail(inputCountMessage);
  for (int k = 0; k < 2; ++k) {
    // For an array of more than two dimensions mxGetN is the product of all but the first, so
    // 3x4x5 passes as 20 points. checkPoints and the search use the same count and layout.
    const unsigned long long rows = mxGetM(prhs[k]), columns = mxGetN(prhs[k]);
    if (rows == 3) continue;
    // The points go one per column; an n x 3 matrix is the usual slip.
    char message[200];
    // A 500x3 X gives "X is 500x3: pass its transpose (one point per column)."; a 500x2 one ends
    // with a full stop after the size.
    std::snprintf(message, sizeof(message),
                  "Invalid input. Expected 3xn matrices; %s is %llux%llu%s", k == 0 ? "X" : "Y",
                  rows, columns,
                  columns == 3 ? ": pass its transpose (one point per column)." : ".");
    fail(message);
  }
  // The coordinates are later read through mxGetPr as doubles, so another class would be misread
  // as raw bytes.
  if (!mxIsDouble(prhs[0]) || !mxIsDouble(prhs[1])) {
    fail("Input argument must be of type double.");
  }
  return withOptions;
}

namespace {

// A real numeric or logical scalar of an option, else an error naming it.
double optionValue(const mxArray* v, const char* name) {
  // Stricter than readScalar: an array is refused here instead of being read by its first element.
  // Text for a numeric option also ends here, since a char array is neither numeric nor logical.
  if ((!mxIsNumeric(v) && !mxIsLogical(v)) || mxGetNumberOfElements(v) != 1 || mxIsComplex(v) ||
      mxIsSparse(v)) {
    char message[160];
    std::snprintf(message, sizeof(message), "Invalid input. Option %s must be a real scalar.",
                  name);
    fail(message);
  }
  return mxGetScalar(v);
}

// The struct fields the plug-ins take, in the table's order: "a, b and c".
std::string fieldList() {
  std::vector<std::string> names;
  for (const options::OptionSpec* spec = options::begin(); spec != options::end(); ++spec) {
    if (spec->frontEnds & options::kPluginField) names.push_back(options::fieldName(*spec));
  }
  std::string list;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The first name is tested before the last, so a single name gets no separator. For a, b, c
    // the separators are "", ", " and " and ".
    list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
  }
  return list;
}

// A word of a char option, or "" when it is too long to be one.
std::string wordOf(const mxArray* v) {
  char text[32] = {0};
  // mxGetString reports failure both for a non-char array and for text that does not fit, so at
  // most 31 characters come through whole and a longer word is never cut into a different valid
  // one.
  if (mxGetString(v, text, sizeof(text)) != 0) return std::string();
  return text;
}

}  // namespace

// Goes through the fields in the struct's own order, checking each value before storing it. An
// error can leave earlier fields already stored, which is harmless to the call because fail does
// not return.
bool readOptions(const mxArray* s, RegistrationOptions& workflow) {
  bool more = false;
  if (mxGetNumberOfElements(s) != 1) fail("Invalid input. The options must be a 1x1 struct.");
  const int fields = mxGetNumberOfFields(s);
  for (int f = 0; f < fields; ++f) {
    const char* name = mxGetFieldNameByNumber(s, f);
    const mxArray* field = mxGetFieldByNumber(s, 0, f);
    // A field that was created but never given a value has a null array; it is skipped before its
    // name is even looked up.
    if (field == nullptr) continue;
    // The field's name in lower camel case, or the option's own name (memoryLimit, memory_limit).
    const options::OptionSpec* spec = options::findOption(name);
    // The null test has to come first, as the others dereference spec. The last two accept just
    // the two exact spellings, whatever findOption matched; std::string makes the second compare
    // characters rather than pointers.
    if (spec == nullptr || (spec->frontEnds & options::kPluginField) == 0 ||
        (name != options::fieldName(*spec) && std::string(name) != spec->name)) {
      char message[400];
      // The user's name is capped at 64 characters to leave room for the list of options in the
      // buffer.
      std::snprintf(message, sizeof(message),
                    "Invalid input. Unknown option '%.64s'; the options are %s.", name,
                    fieldList().c_str());
      fail(message);
    }
    // The budgets and the lines leave the outputs as they are; the workflow's options (the
    // reduction, the refinement) ask for the refinement's outputs in the third.
    const std::string_view key = spec->name;
    // Depends on which options are present, not on their values: a struct with only threads gives
    // false, while adding refine = false gives true. Once true, it stays true for the remaining
    // fields.
    more = more ||
           !(key == "threads" || key == "time_limit" || key == "memory_limit" || key == "verbose");
    std::string message;
    // Text is read as a word only for the kinds that take one; any other combination goes through
    // optionValue, so a Choice or Voxel option can also be given as a number or logical.
    if (mxIsChar(field) &&
        (spec->kind == options::Kind::Choice || spec->kind == options::Kind::Voxel)) {
      const std::string word = wordOf(field);
      message = options::checkOption(*spec, word, name);
      if (message.empty()) options::setOption(workflow, *spec, word, name);
    } else {
      // refine also takes true (the default ICP) and false (none).
      const double v = optionValue(field, name);
      message = options::checkOption(*spec, v, name);
      if (message.empty()) options::setOption(workflow, *spec, v, name);
    }
    if (!message.empty()) {
      fail(("Invalid input. Option " + message + ".").c_str());
    }
  }
  return more;
}

bool answerQuery(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  // The input count is tested before prhs[0] is touched. Any other call returns false with plhs
  // untouched and goes on to the normal checks.
  if (nrhs != 1 || !mxIsChar(prhs[0]) || wordOf(prhs[0]) != "options") return false;
  // Zero outputs are allowed: the host still takes plhs[0] and shows it as ans.
  if (nlhs > 1) fail("Invalid number of output variables. Expected 1 LHS var for 'options'.");
  std::vector<const options::OptionSpec*> specs;
  for (const options::OptionSpec* spec = options::begin(); spec != options::end(); ++spec) {
    if (spec->frontEnds & (options::kPluginField | options::kPluginArgument)) {
      specs.push_back(spec);
    }
  }
  const char* names[] = {"name", "field",       "kind", "default",  "min",
                         "max",  "requirement", "help", "argument", "minExcluded"};
  // The 10 must equal the number of names above, and every name set below must be among them. The
  // struct takes ownership of each value given to mxSetField.
  mxArray* table = mxCreateStructMatrix(1, specs.size(), 10, names);
  for (std::size_t k = 0; k < specs.size(); ++k) {
    const options::OptionSpec& spec = *specs[k];
    const bool hasRange = options::hasRange(spec.kind);
    mxSetField(table, k, "name", mxCreateString(spec.name));
    mxSetField(table, k, "field", mxCreateString(options::fieldName(spec).c_str()));
    mxSetField(table, k, "kind", mxCreateString(options::kindName(spec.kind)));
    // A default specific to the plug-ins wins over the general one, so the table shows what a
    // plug-in call uses.
    mxSetField(
        table, k, "default",
        mxCreateString(spec.pluginDefault != nullptr ? spec.pluginDefault : spec.defaultText));
    // A kind without a range gets an empty matrix for min and max, which a caller can tell from a
    // real limit of 0.
    mxSetField(table, k, "min",
               hasRange ? mxCreateDoubleScalar(spec.min) : mxCreateDoubleMatrix(0, 0, mxREAL));
    mxSetField(table, k, "max",
               hasRange ? mxCreateDoubleScalar(spec.max) : mxCreateDoubleMatrix(0, 0, mxREAL));
    mxSetField(table, k, "requirement", mxCreateString(options::requirementOf(spec).c_str()));
    mxSetField(table, k, "help", mxCreateString(spec.help));
    // An entry flagged both as field and as positional argument is reported as a field.
    mxSetField(table, k, "argument",
               mxCreateLogicalScalar((spec.frontEnds & options::kPluginField) == 0));
    mxSetField(table, k, "minExcluded", mxCreateLogicalScalar(spec.minExcluded));
  }
  plhs[0] = table;
  return true;
}

// Builds a fresh value, so it has to run before readOptions and before the caller sets the box or
// rotationOnly; those then override what is set here.
RegistrationOptions pluginWorkflow(const Options& search) {
  RegistrationOptions w;
  w.search = search;
  w.voxel = -1.0;
  w.maxSourcePoints = 0;
  w.refinement = Refinement::None;
  w.autoBox = false;
  w.warningLines = false;
  return w;
}

void warnSetup(const char* name, const RegistrationResult& result) {
  for (const RegistrationWarning& w : result.warnings) {
    // Any kind other than the first two gets the rotationOnlyShift identifier, so a new
    // WarningKind needs its own branch here.
    const char* id = w.kind == WarningKind::ThresholdTooLarge ? "thTooLarge"
                     : w.kind == WarningKind::BoxBoundary     ? "boxBoundary"
                                                              : "rotationOnlyShift";
    char identifier[64];
    std::snprintf(identifier, sizeof(identifier), "%s:%s", name, id);
    mexWarnMsgIdAndTxt(identifier, "%s", w.message.c_str());
  }
}

// Expects info to be the 1x1 struct made by certificate, and appends fields to it.
void addRefinement(mxArray* info, const RegistrationResult& result, bool rotationOnly) {
  const int side = rotationOnly ? 3 : 4;
  mxArray* T = mxCreateDoubleMatrix(side, side, mxREAL);
  double* out = mxGetPr(T);
  for (int c = 0; c < side; ++c) {
    // Both matrices are column-major but differ in stride: the source has 4 rows per column, the
    // output has side. For a rotation, column 1 and row 2 copy m[6] to out[5], which drops the
    // translation and the last row.
    for (int r = 0; r < side; ++r) out[side * c + r] = result.transform.m[4 * c + r];
  }
  mxArray* warnings = mxCreateCellMatrix(1, result.warnings.size());
  for (std::size_t i = 0; i < result.warnings.size(); ++i) {
    mxSetCell(warnings, i, mxCreateString(result.warnings[i].message.c_str()));
  }
  const char* name = rotationOnly ? "rotation" : "transform";
  struct Field {
    const char* name;
    mxArray* value;
  } fields[] = {
      {name, T},
      {"fitness", mxCreateDoubleScalar(result.fit.fitness)},
      {"inlierRmse", mxCreateDoubleScalar(result.fit.inlierRmse)},
      {"correspondences", mxCreateDoubleScalar(static_cast<double>(result.fit.correspondences))},
      {"iterations", mxCreateDoubleScalar(result.iterations)},
      {"warnings", warnings},
  };
  for (const Field& f : fields) {
    // mxSetField cannot create a field, so each is added first. Once set, the value belongs to
    // info and must not be freed separately.
    mxAddField(info, f.name);
    mxSetField(info, 0, f.name, f.value);
  }
}

mxArray* certificate(Status status, int quality, int upperBound, const SearchCounters& counters) {
  const char* names[] = {"status",  "quality", "upperBound", "expanded",
                         "bounded", "seconds", "peakBytes"};
  // The 7 must match the number of names. Counters leave as doubles, which hold integers exactly
  // up to 2^53.
  mxArray* s = mxCreateStructMatrix(1, 1, 7, names);
  mxSetField(s, 0, "status", mxCreateString(toString(status)));
  mxSetField(s, 0, "quality", mxCreateDoubleScalar(quality));
  mxSetField(s, 0, "upperBound", mxCreateDoubleScalar(upperBound));
  mxSetField(s, 0, "expanded", mxCreateDoubleScalar(static_cast<double>(counters.expanded)));
  mxSetField(s, 0, "bounded", mxCreateDoubleScalar(static_cast<double>(counters.bounded)));
  mxSetField(s, 0, "seconds", mxCreateDoubleScalar(counters.seconds));
  mxSetField(s, 0, "peakBytes", mxCreateDoubleScalar(static_cast<double>(counters.peakBytes)));
  return s;
}

void reportStop(const char* name, Status status, int quality, int upperBound) {
  // Usually does not return. If the host has no interrupt to deliver after all, control falls
  // through and the stop is reported as a "cancelled" warning.
  if (status == Status::Cancelled && interruptPending()) raiseInterrupt();
  if (status != Status::TimeLimit && status != Status::MemoryLimit && status != Status::Cancelled) {
    return;
  }
  const char* id = status == Status::TimeLimit     ? "timeLimit"
                   : status == Status::MemoryLimit ? "memoryLimit"
                                                   : "cancelled";
  char identifier[64];
  std::snprintf(identifier, sizeof(identifier), "%s:%s", name, id);
  char message[256];
  std::snprintf(message, sizeof(message),
                "search stopped (%s): best quality %d, upper bound %d still open (no transform "
                "matches more points).",
                toString(status), quality, upperBound);
  // A warning returns, unlike fail, so the caller goes on to fill the outputs with the best result
  // found.
  mexWarnMsgIdAndTxt(identifier, "%s", message);
}

void checkPoints(const mxArray* points) {
  // Has to precede the loop: a sparse matrix stores only its nonzero entries, so reading 3n values
  // would run past them.
  if (mxIsSparse(points)) fail("Invalid input. Expected full (not sparse) 3xn matrices");
  if (mxIsComplex(points)) fail("Invalid input. Expected real (not complex) 3xn matrices");
  const double* p = mxGetPr(points);
  // Relies on checkCall having established three rows and class double. With no columns the count
  // is 0 and the matrix passes.
  const std::size_t count = 3 * mxGetN(points);
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(p[i])) fail("Invalid input. Point coordinates must be finite.");
  }
}

double readScalar(const mxArray* a, const char* name) {
  // The empty test protects mxGetScalar, which needs a first element to read. Larger arrays are
  // accepted: [5 7] reads as 5.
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
  // NaN compares false with both limits below and would reach the cast, where the conversion is
  // undefined.
  if (std::isnan(v)) {
    char message[128];
    std::snprintf(message, sizeof(message), "Invalid input. %s must not be NaN.", name);
    fail(message);
  }
  // The limits are tested before the cast because converting an out-of-range double to int is
  // undefined. So 1e12 gives INT_MAX, -Inf gives INT_MIN, 2.9 gives 2 and -2.9 gives -2.
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);  // truncation toward zero
}

namespace {

// T has to be the array's actual element type, since the raw data is reinterpreted as such. 64-bit
// integers beyond 2^53 may be rounded: 2^53 + 1 becomes 2^53.
template <class T>
void copyAs(const void* data, std::size_t count, double* out) {
  const T* p = static_cast<const T*>(data);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<double>(p[i]);
}

}  // namespace

void readDoubles(const mxArray* a, std::size_t count, double* out, const char* message) {
  // Extra elements are ignored and the shape does not matter: values are taken in column-major
  // order. All checks come before the raw data pointer is used, and out needs room for count
  // values.
  if ((!mxIsNumeric(a) && !mxIsLogical(a)) || mxIsSparse(a) || mxIsComplex(a) ||
      mxGetNumberOfElements(a) < count) {
    fail(message);
  }
  const void* data = mxGetData(a);
  // The class picks the element type for copyAs, so the numeric classes need no conversion by the
  // user.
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
      // A class without a case above is refused, so the function never returns with out left
      // unfilled.
      fail(message);
  }
}

}  // namespace reg::mex
