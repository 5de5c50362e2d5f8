// globreg: the registration of two point files from the shell.
//
//   globreg [options] SOURCE TARGET
//
// Runs the library's workflow (reg/registration/workflow.h): both clouds reduced on a voxel grid,
// the certified search for the rigid transform (or, with --rotation-only, the rotation) that brings
// the most points of SOURCE within th of some point of TARGET, then a trimmed ICP on the full
// clouds. Prints the refined 4x4 transform (row-major), or with --json one JSON object with the
// certificate of the search, the measures of the fit and the warnings. With --json every exit,
// errors included, prints one JSON object. Exit status: 0 proven optimal (within --gap), 2 bad
// usage or input, 3 stopped by a time or memory budget (with the best transform so far) or refused
// up front for memory, 130 interrupted (Ctrl-C), 1 any other failure.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "io/point_file.h"
#include "reg/core/output.h"
#include "reg/core/types.h"
#include "reg/registration/options_table.h"
#include "reg/registration/registration.h"
#include "reg/registration/workflow.h"

#ifndef REG_VERSION
// The fallback when the build defines no REG_VERSION; the value is printed by --version and goes
// into the version field of the JSON objects.
#define REG_VERSION "unknown"
#endif

namespace {

constexpr int kExitOptimal = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitBudget = 3;
// Shell convention for a program ended by a signal: 128 plus the signal's number, so 128 + 2 for
// SIGINT.
constexpr int kExitInterrupted = 130;

// The text of --help: the options of the table (reg/registration/options_table.h), then the CLI's
// own.
std::string usage() {
  // The middle of the text comes from cliHelp(), so the help for options of the table follows the
  // table. The options listed after it are matched by hand in parseArguments and main, and a new
  // one there needs its line here too.
  return "usage: globreg [options] SOURCE TARGET\n"
         "\n"
         "Registers SOURCE onto TARGET: both clouds are reduced on a voxel grid, the rigid "
         "transform\n"
         "that brings the most points of SOURCE within th of some point of TARGET is searched "
         "and\n"
         "proven optimal on the reduced clouds, then refined by a trimmed ICP on the full "
         "clouds.\n"
         "Prints the refined transform as a 4x4 matrix (row-major, full precision).\n"
         "Files: .ply (ASCII or binary), .pcd (ASCII or binary), anything else text with 'x y z' "
         "per\n"
         "line (an optional first line with the point count; extra columns ignored).\n"
         "\n" +
         reg::options::cliHelp() +
         "  --json              print a JSON object instead of the matrix, on every exit\n"
         "  --output FILE       write all of SOURCE moved by the transform, as .ply, .pcd or text\n"
         "                      (.xyz, .txt); never one of the input files\n"
         "  -q, --quiet         nothing on stderr but errors (no progress, no warnings)\n"
         "  --list-options      the options above as JSON: name, kind, default, range, help\n"
         "  --version           the version\n"
         "  -h, --help          this text\n"
         "\n"
         "Exit status: 0 optimal, 2 bad usage or input, 3 stopped by the time or memory limit or\n"
         "refused for memory, 130 interrupted, 1 other failure.\n";
}

// Thrown for anything the user gave wrong; main prints it and exits with kExitBadInput.
struct BadInput {
  // The type does not derive from std::exception, so the general handler in main would let it
  // pass; main needs its own catch clause for it.
  std::string message;
};

// Declared noreturn, so callers can treat the code after a failed check as unreachable and need no
// return value for it.
[[noreturn]] void bad(const std::string& message) {
  throw BadInput{message};
}

double parseNumber(const char* option, const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // All three tests are needed. An empty string leaves end on its terminator and would pass as 0,
  // "1.5x" stops at the x, and "inf", "nan" or an overflowing "1e999" parse completely but are not
  // finite.
  if (text.empty() || *end != '\0' || !std::isfinite(v)) {
    bad(std::string(option) + " expects a finite number, got '" + text + "'");
  }
  return v;
}

// "512M", "2G", "1500000": bytes (0: the library's default).
double parseBytes(const std::string& option, const std::string& text) {
  // The suffix is cut from a copy, so that the error message can still show the text as given.
  // "1.5G" becomes "1.5" with scale 1073741824 and yields 1610612736.
  std::string digits = text;
  double scale = 1.0;
  if (!digits.empty()) {
    const char unit = digits.back();
    if (unit == 'K' || unit == 'k') scale = 1024.0;
    if (unit == 'M' || unit == 'm') scale = 1048576.0;
    if (unit == 'G' || unit == 'g') scale = 1073741824.0;
    // A scale above 1 means that a suffix was recognised. Any other trailing letter stays in the
    // digits and fails the end test below; a lone "K" leaves nothing and is rejected as empty.
    if (scale > 1.0) digits.pop_back();
  }
  char* end = nullptr;
  const double v = std::strtod(digits.c_str(), &end);
  // Unlike parseNumber, this refuses NaN but lets infinity through; the range is left to the table
  // check in tableOption.
  if (digits.empty() || *end != '\0' || std::isnan(v)) {
    bad(option + " expects a number of bytes, with an optional K, M or G suffix, got '" + text +
        "'");
  }
  return v * scale;
}

// What the command line asked for. Options of the table go straight into workflow, except th and
// thFraction: these wait here, with 0 meaning not given, because a fraction can be turned into a
// distance only once the target has been read.
struct Arguments {
  std::string source, target, output;
  double th = 0.0, thFraction = 0.0;
  reg::RegistrationOptions workflow;
  // True after an explicit box and false again after a later "auto", so the last --box decides. It
  // serves the check against --rotation-only, while workflow.autoBox carries the choice to the
  // library.
  bool haveBox = false;
  bool json = false, verbose = false, quiet = false;
  // Records that a byte count was given at all, even 0, so that run does not replace an explicit
  // value with the share of the address-space limit.
  bool haveMemoryLimit = false;
};

// The entry of the table a flag spells, by the CLI's spellings only (a file may be called
// "threads").
const reg::options::OptionSpec* cliOption(const std::string& arg) {
  namespace opt = reg::options;
  // The lookup may match spellings that other front ends use, so a hit still has to be enabled for
  // the CLI and to equal the flag or its alias. Otherwise the argument falls through and can be
  // taken as a file name.
  const opt::OptionSpec* spec = opt::findOption(arg);
  if (spec == nullptr || (spec->frontEnds & opt::kCli) == 0) return nullptr;
  const bool spelled = arg == opt::cliFlag(*spec) || (spec->cliAlias && arg == spec->cliAlias);
  return spelled ? spec : nullptr;
}

// Reads the value of one option of the table, checks it against the table and stores it.
template <class Value>
void tableOption(Arguments& a, const reg::options::OptionSpec& spec, const std::string& flag,
                 Value&& value) {
  namespace opt = reg::options;
  // Messages use the flag's main spelling, even when the user typed the alias.
  const std::string name = opt::cliFlag(spec);
  auto check = [&](double v, const std::string& text) {
    // checkOption reports a problem as a non-empty message. The text is quoted as typed, so the
    // user sees "2G" rather than the number of bytes it became.
    const std::string message = opt::checkOption(spec, v, name);
    if (!message.empty()) bad(message + ", got '" + text + "'");
  };
  const std::string_view key = spec.name;
  switch (spec.kind) {
    case opt::Kind::Flag:
      // A flag leaves value() uncalled. With "--flag=x" the inline text therefore stays unread,
      // and parseArguments rejects it after this returns.
      opt::setOption(a.workflow, spec, opt::isNegatedFlag(spec, flag) ? 0.0 : 1.0, name);
      return;
    case opt::Kind::Choice: {
      const std::string v = value();
      const std::string message = opt::checkOption(spec, v, name);
      if (!message.empty()) bad(message + ", got '" + v + "'");
      opt::setOption(a.workflow, spec, v, name);
      return;
    }
    case opt::Kind::Box: {
      const std::string v = value();
      if (v == "auto") {
        a.haveBox = false;
        a.workflow.autoBox = true;
        return;
      }
      std::vector<double> b;
      std::size_t start = 0;
      // The bound is inclusive so that an empty last piece is still parsed. For "1,2" (size 3) the
      // pieces start at 0 and 2, then start becomes 4 and the loop ends. For "1," (size 2) the
      // second piece starts at 2, is empty, and parseNumber rejects it.
      while (start <= v.size()) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        b.push_back(parseNumber(name.c_str(), v.substr(start, comma - start)));
        start = comma + 1;
      }
      if (b.size() != 6) bad(name + " expects " + spec.requirement);
      a.workflow.box = {{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
      // Equal bounds pass, so a box may be flat along an axis.
      if (b[0] > b[3] || b[1] > b[4] || b[2] > b[5])
        bad(name + ": a lower bound exceeds its upper");
      a.haveBox = true;
      a.workflow.autoBox = false;
      return;
    }
    case opt::Kind::Voxel: {
      const std::string v = value();
      // The two words are stored as text; anything else must be a finite number within the table's
      // range.
      if (v == "auto" || v == "none") {
        opt::setOption(a.workflow, spec, v, name);
        return;
      }
      const double edge = parseNumber(name.c_str(), v);
      check(edge, v);
      opt::setOption(a.workflow, spec, edge, name);
      return;
    }
    case opt::Kind::Integer: {
      const std::string v = value();
      char* end = nullptr;
      const double n = std::strtod(v.c_str(), &end);
      // Parsing as a double accepts "1e3" as 1000 and refuses "2.5". The finiteness test is not
      // redundant: infinity equals its own floor and would pass as an integer.
      if (v.empty() || *end != '\0' || !std::isfinite(n) || n != std::floor(n)) {
        bad(name + " expects an integer, got '" + v + "'");
      }
      check(n, v);
      opt::setOption(a.workflow, spec, n, name);
      return;
    }
    case opt::Kind::Real:
    case opt::Kind::Seconds:
    case opt::Kind::Bytes: {
      const std::string v = value();
      double x = 0.0;
      if (spec.kind == opt::Kind::Bytes) {
        x = parseBytes(name, v);
        a.haveMemoryLimit = true;
      } else if (spec.kind == opt::Kind::Seconds && (v == "inf" || v == "Inf")) {
        // The spellings "inf" and "Inf" are handled before parseNumber, which refuses non-finite
        // values. For a Real option the same text is an error.
        x = HUGE_VAL;
      } else {
        x = parseNumber(name.c_str(), v);
      }
      check(x, v);
      // th and th_frac are resolved with the target's points (run).
      if (key == "th") {
        a.th = x;
      } else if (key == "th_frac") {
        a.thFraction = x;
      } else {
        opt::setOption(a.workflow, spec, x, name);
      }
      return;
    }
  }
}

// Turns argv into Arguments or throws BadInput. The loop takes one option at a time together with
// its value; the rules that relate options to each other wait until after the loop, so the order
// of the options does not matter to them.
Arguments parseArguments(int argc, char** argv) {
  Arguments a;
  a.workflow.voxel = 0.0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --option=value is --option value.
    std::string inlineValue;
    bool haveInline = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      // The value is copied out before arg is cut at the first '='; after the cut arg is the bare
      // flag. Later '=' signs belong to the value, so "--output=a=b.ply" names the file "a=b.ply".
      inlineValue = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
      haveInline = true;
    }
    // Called by options that need a value. It hands out the inline text and clears haveInline, or
    // takes the next argument and moves the loop's own index past it. That argument is taken
    // whatever it looks like, so a negative number is not mistaken for an option.
    auto value = [&](const char* option) -> std::string {
      if (haveInline) {
        haveInline = false;
        return inlineValue;
      }
      if (i + 1 >= argc) bad(std::string(option) + " needs a value");
      return argv[++i];
    };
    if (const reg::options::OptionSpec* spec = cliOption(arg)) {
      tableOption(a, *spec, arg, [&]() { return value(arg.c_str()); });
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "--output") {
      a.output = value("--output");
      if (a.output.empty()) bad("--output needs a file name");
    } else if (arg == "-q" || arg == "--quiet") {
      // The condition in the next branch asks for more than one character, so a single "-" counts
      // as a file name.
      a.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      bad("unknown option '" + arg + "' (see --help)");
    } else {
      files.push_back(arg);
    }
    // Still set here means that the option did not call value(), as with "--json=1" or a
    // file-table flag that takes none.
    if (haveInline) bad("option '" + arg + "' takes no value");
  }
  // Kept apart because run later overwrites search.verbose with its own choice; what the user
  // asked for decides which lines StderrSink shows.
  a.verbose = a.workflow.search.verbose;
  if (files.size() != 2) bad("expected two point files, SOURCE and TARGET (see --help)");
  a.source = files[0];
  a.target = files[1];
  // The comparison is true when both are positive or neither is, so it refuses giving both as well
  // as giving none. A value of 0 counts as not given.
  if ((a.th > 0.0) == (a.thFraction > 0.0)) bad("give exactly one of --th and --th-frac");
  if (a.workflow.rotationOnly && a.haveBox) bad("--box does not apply with --rotation-only");
  if (a.workflow.rotationOnly && a.workflow.search.localRefinement) {
    bad("--local does not apply with --rotation-only");
  }
  if (a.workflow.centre && !a.workflow.rotationOnly) {
    bad("--centre applies with --rotation-only (the 6-DOF search centres with --box auto)");
  }
  return a;
}

// ---- Output files ------------------------------------------------------------------------------

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // This compares the files themselves, so links to one file are recognised. It reports an error
  // when a file does not exist, which is normal for an output not yet written; the comparison of
  // resolved paths then takes over.
  if (std::filesystem::equivalent(a, b, error)) return true;
  // The weak form resolves the part of the path that exists and normalises the rest, so
  // "dir/../a.ply" and "a.ply" can match before either is created. A path that cannot be resolved
  // counts as different.
  const auto ca = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const auto cb = std::filesystem::weakly_canonical(b, error);
  return !error && ca == cb;
}

// The output's format from its extension; the writer's fallback (text) only for the text names.
void checkOutputName(const Arguments& a) {
  if (a.output.empty()) return;
  for (const std::string& input : {a.source, a.target}) {
    if (sameFile(a.output, input)) {
      bad("--output " + a.output + " is an input file; refusing to overwrite it");
    }
  }
  std::string ext = std::filesystem::path(a.output).extension().string();
  // Lower case makes ".PLY" acceptable. The cast matters because tolower is undefined for negative
  // values, which a plain char can hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".ply" && ext != ".pcd" && ext != ".xyz" && ext != ".txt") {
    bad("--output " + a.output + ": the extension must name the format: .ply, .pcd, .xyz or .txt");
  }
}

// ---- Lines of the library ----------------------------------------------------------------------

// The library's lines to standard error: every line with -v, else its progress lines and its
// warnings, prefixed with the program's name.
class StderrSink : public reg::OutputSink {
 public:
  // With everything set, the prefix filter is bypassed and quiet has no effect on what this sink
  // prints.
  StderrSink(bool everything, bool quiet) : everything_(everything), quiet_(quiet) {}
  // Text may arrive in pieces: "progr" followed by "ess: 1\n" prints one line. What follows the
  // last newline stays in partial_ for the next call, and is not printed if no newline ever comes.
  // The lock keeps the buffer and the printing consistent when several threads write.
  void write(std::string_view text) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    partial_.append(text);
    for (std::size_t end = partial_.find('\n'); end != std::string::npos;
         end = partial_.find('\n')) {
      const std::string line = partial_.substr(0, end);
      partial_.erase(0, end + 1);
      const bool shown = everything_ || (!quiet_ && (line.rfind("progress: ", 0) == 0 ||
                                                     line.rfind("warning: ", 0) == 0 ||
                                                     line.rfind("refinement: ", 0) == 0));
      if (shown) std::fprintf(stderr, "globreg: %s\n", line.c_str());
    }
    std::fflush(stderr);
  }

 private:
  bool everything_, quiet_;
  std::mutex mutex_;
  std::string partial_;
};

// Shared by the signal handler, which sets it, and the search, which receives it in run both as
// the cancel flag and through the interrupted callback. It is not reset, as the program runs one
// search per process.
std::atomic<bool> interruptRequested{false};

extern "C" void onInterrupt(int) {
  // The first Ctrl-C asks the search to stop with its best so far; a second one ends the program
  // at once (a search that does not poll the flag would otherwise ignore the user).
  if (interruptRequested.exchange(true)) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

// ---- JSON --------------------------------------------------------------------------------------

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (const char ch : s) {
    // Where char is signed, bytes of UTF-8 text are negative and would fall below 0x20; as
    // unsigned they pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      q += '\\';
      q += ch;
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      q += buffer;
    } else {
      q += ch;
    }
  }
  return q + "\"";
}

std::string number(double v) {
  // JSON has no spelling for infinity or NaN. Finite values get 17 significant digits, enough to
  // read back the same double.
  if (!std::isfinite(v)) return "null";
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

std::string matrix(const reg::Transform3& T) {
  std::string s = "[";
  for (int r = 0; r < 4; ++r) {
    s += r ? ", [" : "[";
    // The transform is stored by columns and written by rows: row 0 ends with m[12], the x of the
    // translation.
    for (int c = 0; c < 4; ++c) s += (c ? ", " : "") + number(T.m[4 * c + r]);
    s += "]";
  }
  return s + "]";
}

// A result of 0 means that the figure is unavailable.
unsigned long long peakResidentBytes() {
#if defined(_WIN32)
  return 0;
#else
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<unsigned long long>(usage.ru_maxrss) * 1024ULL;  // kB on Linux
#endif
}

// One JSON object, its fields in the order added.
class JsonObject {
 public:
  // The value is inserted as it stands and must already be valid JSON; plain text has to go
  // through addText. Keys are not checked for repeats.
  void add(const char* key, const std::string& rawValue) {
    text_ += (text_.empty() ? "{\n  " : ",\n  ") + quoted(key) + ": " + rawValue;
  }
  void add(const char* key, double v) { add(key, number(v)); }
  void add(const char* key, unsigned long long v) { add(key, std::to_string(v)); }
  void add(const char* key, int v) { add(key, std::to_string(v)); }
  void addText(const char* key, const std::string& v) { add(key, quoted(v)); }
  // A bool given to add would be promoted to int and print as 1 or 0. A bool overload of add would
  // in turn capture string literals, since a pointer converts to bool in preference to
  // std::string; hence the separate name.
  void addBool(const char* key, bool v) { add(key, std::string(v ? "true" : "false")); }
  std::string str() const { return text_.empty() ? "{}\n" : text_ + "\n}\n"; }

 private:
  std::string text_;
};

// The closing fields shared by results, errors, help and version. The pointer is null for exits
// taken before parsing, which then carry no file fields; an empty name is written as null.
void commonFields(JsonObject& j, const Arguments* a, int exitCode) {
  j.add("exit", exitCode);
  j.addText("version", REG_VERSION);
  if (a != nullptr) {
    j.add("source_file", a->source.empty() ? "null" : quoted(a->source));
    j.add("target_file", a->target.empty() ? "null" : quoted(a->target));
  }
  j.add("peak_rss_bytes", peakResidentBytes());
}

void printError(bool json, const Arguments* a, int exitCode, const char* status,
                const std::string& message) {
  // The message goes to standard error even with --quiet. Standard output receives only the JSON
  // object, and only if asked for.
  std::fprintf(stderr, "globreg: %s\n", message.c_str());
  if (!json) return;
  JsonObject j;
  j.addText("status", status);
  j.addText("error", message);
  commonFields(j, a, exitCode);
  std::fputs(j.str().c_str(), stdout);
  std::fflush(stdout);
}

int exitCodeOf(reg::Status status) {
  switch (status) {
    case reg::Status::Optimal:
    case reg::Status::WithinGap:
      return kExitOptimal;
    case reg::Status::TimeLimit:
    case reg::Status::MemoryLimit:
      return kExitBudget;
    case reg::Status::Cancelled:
      return kExitInterrupted;
  }
  // Reached for a value outside the enumerators above. With no default label, a compiler that
  // checks switches can point out a status added later.
  return kExitFailure;
}

const char* refinementName(reg::Refinement r) {
  switch (r) {
    case reg::Refinement::None:
      return "none";
    case reg::Refinement::PointToPoint:
      return "point";
    case reg::Refinement::PointToPlane:
      return "plane";
  }
  return "none";
}

void printJson(const Arguments& a, const reg::RegistrationResult& r, int exitCode) {
  JsonObject j;
  j.addText("mode", a.workflow.rotationOnly ? "rotation" : "pose");
  j.add("transform", matrix(r.transform));
  j.addBool("searched", r.searched);
  j.add("quality", r.quality);
  j.add("upper_bound", r.upperBound);
  j.addText("status", reg::toString(r.status));
  // Clamped at 0, so the gap is not reported as negative.
  j.add("gap", r.upperBound > r.quality ? r.upperBound - r.quality : 0);
  // run has stored the resolved distance here, so a threshold given as a fraction is reported as
  // the absolute value that was searched.
  j.add("th", a.workflow.search.th);
  j.add("voxel", r.voxel);
  if (!a.workflow.rotationOnly) {
    // The box bounds translations, so it is left out in rotation mode; a reader of the JSON must
    // not expect the key there.
    const reg::TranslationBox& b = r.box;
    j.add("box", "[" + number(b.lo.x) + ", " + number(b.lo.y) + ", " + number(b.lo.z) + ", " +
                     number(b.hi.x) + ", " + number(b.hi.y) + ", " + number(b.hi.z) + "]");
  }
  // The automatic box and --centre search both clouds about their centroids.
  j.addBool("centred", r.centred);
  j.add("source_points", static_cast<unsigned long long>(r.searchedSourcePoints));
  j.add("target_points", static_cast<unsigned long long>(r.searchedTargetPoints));
  j.add("source_file_points", static_cast<unsigned long long>(r.sourcePoints));
  j.add("target_file_points", static_cast<unsigned long long>(r.targetPoints));
  j.add("search_transform", matrix(r.searchTransform));
  j.add("search_fitness", r.searchFit.fitness);
  j.add("search_inlier_rmse", r.searchFit.inlierRmse);
  j.addText("refinement",
            refinementName(r.refined ? a.workflow.refinement : reg::Refinement::None));
  j.add("iterations", r.iterations);
  j.add("fitness", r.fit.fitness);
  j.add("inlier_rmse", r.fit.inlierRmse);
  j.add("correspondences", static_cast<unsigned long long>(r.fit.correspondences));
  // The array is built by hand, with a separator before all entries but the first; without
  // warnings it is "[]".
  std::string warnings = "[";
  for (std::size_t i = 0; i < r.warnings.size(); ++i) {
    warnings += (i ? ", " : "") + std::string("{\"kind\": ") +
                quoted(reg::toString(r.warnings[i].kind)) +
                ", \"message\": " + quoted(r.warnings[i].message) + "}";
  }
  j.add("warnings", warnings + "]");
  j.add("expanded", r.counters.expanded);
  j.add("bounded", r.counters.bounded);
  j.add("time", r.counters.seconds);
  j.add("refine_time", r.refineSeconds);
  j.add("total_time", r.seconds);
  j.add("peak_search_bytes", static_cast<unsigned long long>(r.counters.peakBytes));
  j.add("output", a.output.empty() ? "null" : quoted(a.output));
  commonFields(j, &a, exitCode);
  std::fputs(j.str().c_str(), stdout);
}

// Without --memory-limit, a process under an address-space limit (ulimit -v) gives the search
// half of that limit when it is below the library's default share of the physical memory.
std::size_t addressSpaceShare() {
#if defined(_WIN32)
  return 0;
#else
  rlimit limit{};
  // An unlimited or unreadable limit gives 0, on which run leaves memoryLimit as it is. A soft
  // limit of 4 GiB gives 2 GiB, leaving the other half for the clouds and the rest of the process.
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur / 2);
#endif
}

int run(Arguments& a) {
  // Checked before anything is read, so an unusable output name does not cost the user a whole
  // search.
  checkOutputName(a);
  reg::io::PointCloud source, target;
  try {
    source = reg::io::readPoints(a.source);
    target = reg::io::readPoints(a.target);
  } catch (const reg::io::FileError& e) {
    // An unreadable input becomes BadInput and exit status 2, whereas a failure to write the
    // output below ends with 1.
    bad(e.what());
  }

  double th = a.th;
  if (a.thFraction > 0.0) {
    try {
      // Uses the target as read from the file, before the workflow reduces it on the voxel grid.
      th = reg::thresholdFromFraction(target.view(), a.thFraction);
    } catch (const reg::InvalidArgument& e) {
      // The library names the option as Python does; the message with the CLI's flag.
      const std::string message = e.what();
      // Keeps the message from its first space on, so the leading word is replaced by the flag.
      bad("--th-frac" + message.substr(message.find(' ')));
    }
  }

  // The options hold a plain pointer to this sink, so it has to live until registerClouds returns.
  StderrSink errorSink(a.verbose, a.quiet);
  reg::Options& options = a.workflow.search;
  options.th = th;
  if (!a.haveMemoryLimit) {
    const std::size_t share = addressSpaceShare();
    if (share > 0) options.memoryLimit = share;
  }
  // Progress lines (with the open bound and the gap) unless -q.
  options.verbose = !a.quiet;
  options.output = &errorSink;
  options.cancel = &interruptRequested;
  options.interrupted = []() { return interruptRequested.load(); };
  // Installed just before the search, after the files are read. Once the search returns, the
  // default action is restored, so Ctrl-C ends the program at once while results are written.
  std::signal(SIGINT, onInterrupt);
  const reg::RegistrationResult r = reg::registerClouds(source.view(), target.view(), a.workflow);
  std::signal(SIGINT, SIG_DFL);

  int code = exitCodeOf(r.status);
  // All points of the source file are moved, not the reduced set that was searched. This also
  // happens when a budget or an interrupt stopped the search, using the transform it returned.
  if (!a.output.empty()) {
    reg::io::PointCloud moved;
    moved.xyz.resize(source.xyz.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      const reg::Vector3 p =
          r.transform.apply({source.xyz[3 * i], source.xyz[3 * i + 1], source.xyz[3 * i + 2]});
      moved.xyz[3 * i] = p.x;
      moved.xyz[3 * i + 1] = p.y;
      moved.xyz[3 * i + 2] = p.z;
    }
    try {
      reg::io::writePoints(a.output, moved);
    } catch (const reg::io::FileError& e) {
      // Reported here rather than thrown, to keep exit status 1 and the file names. Returning now
      // means that no transform is printed, so --json still yields a single object.
      printError(a.json, &a, kExitFailure, "error", e.what());
      return kExitFailure;
    }
  }

  if (a.json) {
    printJson(a, r, code);
  } else {
    for (int row = 0; row < 4; ++row) {
      // Column-major storage again: row 0 prints m[0], m[4], m[8] and m[12].
      std::printf("%.17g %.17g %.17g %.17g\n", r.transform.m[row], r.transform.m[4 + row],
                  r.transform.m[8 + row], r.transform.m[12 + row]);
    }
  }
  std::fflush(stdout);
  // The summary goes to standard error, so standard output holds nothing but the matrix or the
  // JSON object and can be piped.
  if (!a.quiet) {
    std::fprintf(stderr,
                 "globreg: quality %d of %llu points searched, upper bound %d, %s, %.3f s; "
                 "fitness %.4g, inlier RMSE %.4g (%llu of %llu points)\n",
                 r.quality, static_cast<unsigned long long>(r.searchedSourcePoints), r.upperBound,
                 reg::toString(r.status), r.seconds, r.fit.fitness, r.fit.inlierRmse,
                 static_cast<unsigned long long>(r.fit.correspondences),
                 static_cast<unsigned long long>(r.sourcePoints));
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // --json anywhere asks for JSON on every exit, the failures of parsing included.
  bool json = false;
  // A separate pass, because a failure in parseArguments leaves no Arguments from which the
  // handlers could read the flag.
  for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
  // These requests are served before parsing, so they work without the two files and despite
  // errors elsewhere on the line. If several are given, the first one in argv wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      if (json) {
        JsonObject j;
        j.addText("usage", usage());
        commonFields(j, nullptr, kExitOptimal);
        std::fputs(j.str().c_str(), stdout);
      } else {
        std::fputs(usage().c_str(), stdout);
      }
      return kExitOptimal;
    }
    if (std::strcmp(argv[i], "--list-options") == 0) {
      std::fputs(reg::options::toJson(reg::options::kCli).c_str(), stdout);
      return kExitOptimal;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      if (json) {
        JsonObject j;
        commonFields(j, nullptr, kExitOptimal);
        std::fputs(j.str().c_str(), stdout);
      } else {
        std::printf("globreg %s\n", REG_VERSION);
      }
      return kExitOptimal;
    }
  }
  // Declared outside the try block so that the handlers can name the files. If parsing throws, the
  // assignment never happens and both names are still empty, which the JSON shows as null; if run
  // throws, they are filled in.
  Arguments a;
  try {
    a = parseArguments(argc, argv);
    return run(a);
  } catch (const BadInput& e) {
    printError(json, &a, kExitBadInput, "error", e.message);
    return kExitBadInput;
  } catch (const reg::InvalidArgument& e) {
    printError(json, &a, kExitBadInput, "error", e.what());
    return kExitBadInput;
  } catch (const reg::MemoryLimitExceeded& e) {
    // Refused before anything was built: a budget stop like any other.
    printError(json, &a, kExitBudget, "memory limit", e.what());
    return kExitBudget;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this clause must stay ahead of the general one, or
    // running out of memory would exit with 1 instead of 3.
    printError(json, &a, kExitBudget, "memory limit",
               "out of memory: give the search less room with --memory-limit, or use fewer "
               "points (--voxel, --max-points, --max-target-points)");
    return kExitBudget;
  } catch (const std::exception& e) {
    printError(json, &a, kExitFailure, "error", e.what());
    return kExitFailure;
  }
}
