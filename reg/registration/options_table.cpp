/*
 * Keeps the options in one constant table and derives the rest from its rows: spellings, accepted
 * values, error messages, a JSON listing and the command line's help. A caller can look a row up
 * with findOption and hand it, with a number or a word, to setOption, which runs the matching
 * checkOption before it writes anything. setOption picks the field by the row's name, so a new row
 * needs a branch there too, or storing it ends in a logic_error. The table is the only shared
 * state and never changes, so no order of calls is needed beyond having a row first.
 */
#include "reg/registration/options_table.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "reg/registration/registration.h"

namespace reg::options {

namespace {

// As an upper bound this means no limit: number writes it as Inf and toJson as null. It does not
// by itself let an infinite value in, which checkOption decides kind by kind.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Upper bound of options that setOption casts to int, so a value that passes the check fits the
// cast.
constexpr double kIntMax = static_cast<double>(INT_MAX);
// Point counts: 2^62, beyond any cloud that fits in memory.
constexpr double kMaxCount = 4611686018427387904.0;
// Bytes: below 2^64, what std::size_t holds.
constexpr double kMaxBytes = 18446744073709551615.0;

constexpr unsigned kFiles = kCli | kPython;  // the front ends that hold whole clouds
// Leaves out kPluginField: a listing asked for that front end alone skips the rows with this mask.
constexpr unsigned kSearch = kFiles | kPluginArgument;

// clang-format off
const OptionSpec kTable[] = {
  {"th", Kind::Real, kSearch, "", nullptr, 0.0, kInf, true, nullptr, "a positive finite number",
   "inlier distance, in the clouds' units (search, ICP and fitness)", nullptr, "D"},
  {"th_frac", Kind::Real, kFiles, "", nullptr, 0.0, kInf, true, nullptr,
   "a positive finite number",
   "inlier distance as a fraction of the target's bounding-box diagonal (0.02 is 2%)", nullptr,
   "F"},
  {"voxel", Kind::Voxel, kEverywhere, "auto", "none", 0.0, kInf, false, nullptr,
   "'auto', 'none' or a non-negative voxel edge (0: none)",
   "voxel edge of the reduction of both clouds: auto (th), none, or an edge", nullptr,
   "auto|none|D"},
  {"max_points", Kind::Integer, kEverywhere, "500", "0", 0.0, kMaxCount, false, nullptr, nullptr,
   "search at most N points of the source, evenly spaced (0: all); the refinement and the "
   "measures take every point", nullptr, "N"},
  {"max_target_points", Kind::Integer, kEverywhere, "0", nullptr, 0.0, kMaxCount, false, nullptr,
   nullptr, "search at most N points of the target, evenly spaced (0: all)", nullptr, "N"},
  {"box", Kind::Box, kFiles | kPluginArgument, "auto", nullptr, 0.0, 0.0, false, nullptr,
   "'auto' or six numbers lx,ly,lz,hx,hy,hz",
   "the transform maps p to R (p + c), c in this box; auto: both clouds about their centroids, "
   "a box holding every c that can match a point", nullptr, "auto|lx,ly,lz,hx,hy,hz"},
  {"rotation_only", Kind::Flag, kFiles, "false", nullptr, 0.0, 1.0, false, nullptr, nullptr,
   "search rotations about the origin only", nullptr, nullptr},
  {"centre", Kind::Flag, kFiles, "false", nullptr, 0.0, 1.0, false, nullptr, nullptr,
   "with rotation_only: rotate both clouds about their centroids", "--center", nullptr},
  {"refine", Kind::Choice, kEverywhere, "point", "none", 0.0, 0.0, false, "point|plane|none",
   nullptr, "the ICP on the full clouds: point to point, point to plane, or none", nullptr,
   "point|plane|none"},
  {"max_iterations", Kind::Integer, kEverywhere, "50", nullptr, 0.0, kIntMax, false, nullptr,
   nullptr, "iterations of the ICP at most", nullptr, "N"},
  {"search", Kind::Flag, kFiles, "true", nullptr, 0.0, 1.0, false, nullptr, nullptr,
   "the certified search; off, the refinement starts from the initial transform (in the "
   "CLI the identity)",
   nullptr, nullptr},
  {"lwbnd", Kind::Integer, kSearch, "0", nullptr, 0.0, kIntMax, false, nullptr, nullptr,
   "a quality the answer must beat", nullptr, "N"},
  {"gap", Kind::Integer, kSearch, "0", nullptr, 0.0, kIntMax, false, nullptr, nullptr,
   "stop within N matches of the optimum", nullptr, "N"},
  {"match_lists", Kind::Flag, kSearch, "true", nullptr, 0.0, 1.0, false, nullptr, nullptr,
   "search states carry the points still able to match; off, the variant without them "
   "(same answer)", nullptr, nullptr},
  {"local_refinement", Kind::Flag, kSearch, "false", nullptr, 0.0, 1.0, false, nullptr, nullptr,
   "local refinement after every improvement (pose only)", "--local", nullptr},
  {"threads", Kind::Integer, kEverywhere, "0", nullptr, 0.0, kMaxThreads, false, nullptr, nullptr,
   "worker threads, 0 for every hardware thread; the answer does not depend on it", nullptr,
   "N"},
  {"time_limit", Kind::Seconds, kEverywhere, "60", "0", 0.0, kInf, false, nullptr,
   "a non-negative number of seconds (0 or Inf: none)",
   "stop the search after S seconds with the best so far, its bound still open; 0 searches "
   "until proven, the plug-ins' default", nullptr, "S"},
  {"memory_limit", Kind::Bytes, kEverywhere, "0", nullptr, 0.0, kMaxBytes, false, nullptr,
   "a non-negative number of bytes (0: the default)",
   "bytes the search may hold (the CLI takes K, M and G suffixes); 0: half of what the process "
   "can still get; beyond it the search stops with its best", nullptr, "B"},
  {"verbose", Kind::Flag, kEverywhere, "false", nullptr, 0.0, 1.0, false, nullptr, nullptr,
   "every line of the search", "-v", nullptr},
};
// clang-format on

std::string flagRoot(const OptionSpec& spec) {
  // Names use underscores and flags hyphens: max_target_points becomes max-target-points. The
  // leading dashes are left to the callers, which choose between -- and --no-.
  std::string root = spec.name;
  for (char& c : root) {
    if (c == '_') c = '-';
  }
  return root;
}

// Text of a range's end, for messages and for the JSON: kMaxCount comes out as
// 4611686018427387904, while a fraction keeps 17 significant digits, enough to read the same
// double back.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char buffer[32];
  // Whole numbers (the ranges of counts, the byte limit) in full, not in exponent form.
  const bool whole = v == std::floor(v) && std::fabs(v) < 1e20;
  // 32 characters are enough for both formats: a whole number below 1e20 has at most 20 digits and
  // a sign, and %.17g needs at most 24 characters.
  std::snprintf(buffer, sizeof(buffer), whole ? "%.0f" : "%.17g", v);
  return buffer;
}

}  // namespace

// The phrase that follows "must be" in an error. A row's own text wins; without one it is built
// from the kind and the range, so a changed limit in the table changes the message with it.
std::string requirementOf(const OptionSpec& spec) {
  if (spec.requirement != nullptr) return spec.requirement;
  switch (spec.kind) {
    case Kind::Flag:
      return "true or false";
    case Kind::Integer:
      return "an integer in [" + number(spec.min) + ", " + number(spec.max) + "]";
    case Kind::Choice: {
      // Turns point|plane|none into 'point', 'plane' or 'none'. The loop quotes each word that
      // ends at a bar, with a comma before all but the first, and the word after the last bar is
      // joined with "or". The row must have choices, at least two of them.
      std::string words, all = spec.choices;
      std::size_t start = 0, count = 0;
      for (std::size_t bar = all.find('|'); bar != std::string::npos; bar = all.find('|', start)) {
        words += (count++ ? ", '" : "'") + all.substr(start, bar - start) + "'";
        start = bar + 1;
      }
      return words + " or '" + all.substr(start) + "'";
    }
    default:
      return "a number in [" + number(spec.min) + ", " + number(spec.max) + "]";
  }
}

// Kinds whose min and max are real limits. For the others the numbers in the table are only
// fillers, such as the 0 to 1 of a flag, which accepts 2 as well, and toJson writes null for them.
bool hasRange(Kind kind) {
  return kind == Kind::Integer || kind == Kind::Real || kind == Kind::Seconds ||
         kind == Kind::Bytes || kind == Kind::Voxel;
}

namespace {

// Compares whole words between bars, so "po" does not match "point". The last word has no bar
// after it: its end is clamped to the length of the list, and the next start then lies beyond it
// and ends the loop.
bool isChoice(const OptionSpec& spec, std::string_view word) {
  const std::string_view all = spec.choices;
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t bar = std::min(all.find('|', start), all.size());
    if (all.substr(start, bar - start) == word) return true;
    start = bar + 1;
  }
  return false;
}

// Escapes quotes and backslashes only, so the table's texts must hold no line breaks or other
// control characters, which JSON forbids inside a string.
std::string quoted(std::string_view s) {
  std::string q = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// Names for the JSON listing, not C++ types: max_points is an "int" here although its range
// reaches 2^62.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Flag:
      return "bool";
    case Kind::Integer:
      return "int";
    case Kind::Real:
      return "double";
    case Kind::Seconds:
      return "seconds";
    case Kind::Bytes:
      return "bytes";
    case Kind::Choice:
      return "enum";
    case Kind::Voxel:
      return "voxel";
    case Kind::Box:
      return "box";
  }
  return "?";
}

namespace {

// A logic_error rather than InvalidArgument, because the value itself has passed its check and the
// caller took the wrong path. A valid number for th_frac ends here.
[[noreturn]] void notStored(const OptionSpec& spec) {
  throw std::logic_error(std::string("option ") + spec.name +
                         " is resolved by the front end, not stored in the workflow options");
}

}  // namespace

// begin and end span the rows in the order they are written above, which is also the order of the
// JSON and of the help. The pointers refer to static storage and stay valid.
const OptionSpec* begin() {
  return kTable;
}
const OptionSpec* end() {
  return kTable + count();
}
std::size_t count() {
  return sizeof(kTable) / sizeof(kTable[0]);
}

// The flag that changes the default: search, on by default, gives --no-search, while verbose gives
// --verbose.
std::string cliFlag(const OptionSpec& spec) {
  const bool onByDefault = spec.kind == Kind::Flag && std::string_view(spec.defaultText) == "true";
  return (onByDefault ? "--no-" : "--") + flagRoot(spec);
}

// Camel case of the name: max_target_points becomes maxTargetPoints. The arithmetic needs a
// lower-case ASCII letter after each underscore. The result need not be the member that setOption
// writes: max_points gives maxPoints but is stored in maxSourcePoints.
std::string fieldName(const OptionSpec& spec) {
  std::string field;
  bool upper = false;
  for (const char* c = spec.name; *c != '\0'; ++c) {
    if (*c == '_') {
      upper = true;
      continue;
    }
    field += upper ? static_cast<char>(*c - 'a' + 'A') : *c;
    upper = false;
  }
  return field;
}

// findOption returns the same row for --search and --no-search, so this is how a caller learns
// that the spelling means off. The prefix must be tested too, since --verbose also equals its own
// cliFlag without negating anything.
bool isNegatedFlag(const OptionSpec& spec, std::string_view spelling) {
  return spec.kind == Kind::Flag && spelling.rfind("--no-", 0) == 0 && spelling == cliFlag(spec);
}

const OptionSpec* findOption(std::string_view spelling) {
  for (const OptionSpec& spec : kTable) {
    // For match_lists this accepts match_lists, matchLists, --no-match-lists and --match-lists,
    // plus an alias where the row has one. The comparison is exact, and a spelling that fits no
    // row gives null.
    if (spelling == spec.name || spelling == fieldName(spec) || spelling == cliFlag(spec) ||
        spelling == "--" + flagRoot(spec) ||
        (spec.cliAlias != nullptr && spelling == spec.cliAlias)) {
      return &spec;
    }
  }
  return nullptr;
}

// Gives 0 for a default that is no number, such as auto, and for a required option. That 0 does
// not stand for the word: passed to setOption for voxel it would mean none, not auto.
double defaultNumber(const OptionSpec& spec) {
  const std::string_view text = spec.defaultText;
  if (text == "true") return 1.0;
  if (text == "false" || text.empty()) return 0.0;
  char* end = nullptr;
  const double v = std::strtod(spec.defaultText, &end);
  return *end == '\0' ? v : 0.0;
}

// Returns an empty string when the value is accepted, otherwise a message that starts with the
// spelling the caller passed, as in "--gap must be an integer in [0, 2147483647]".
std::string checkOption(const OptionSpec& spec, double value, std::string_view spelling) {
  bool ok = false;
  switch (spec.kind) {
    case Kind::Flag:
      // Every number but NaN will do; setOption reads any non-zero one as true.
      ok = !std::isnan(value);
      break;
    case Kind::Integer:
      // NaN fails the comparisons and a fraction fails the floor test. The casts to integer types
      // in setOption rely on this check.
      ok = value >= spec.min && value <= spec.max && value == std::floor(value);
      break;
    case Kind::Real:
      // th has an infinite max, so infinity needs its own test; its min of 0 is excluded, so 0
      // itself is refused.
      ok = std::isfinite(value) && (spec.minExcluded ? value > spec.min : value >= spec.min) &&
           value <= spec.max;
      break;
    case Kind::Seconds:
    case Kind::Voxel:
      ok = value >= spec.min;  // infinity included: no limit; NaN refused
      // Takes back for a voxel edge the infinity that the line above lets through for seconds.
      if (spec.kind == Kind::Voxel) ok = ok && std::isfinite(value);
      break;
    case Kind::Bytes:
      // Fractions pass and are cut off when stored: 1.5 becomes 1, and 0.5 becomes 0, which stands
      // for the default limit.
      ok = value >= spec.min && value <= spec.max;
      break;
    case Kind::Choice:
      ok = !std::isnan(value);  // true: the first word, false: none (the plug-ins' booleans)
      break;
    case Kind::Box:
      // A box takes six numbers, so a single one is refused; "auto" goes through the overload for
      // words.
      ok = false;
      break;
  }
  return ok ? std::string() : std::string(spelling) + " must be " + requirementOf(spec);
}

// Knows words only. "0.5" for voxel or "true" for a flag is refused here, so a caller must turn
// such text into a number first and use the other overload.
std::string checkOption(const OptionSpec& spec, std::string_view word, std::string_view spelling) {
  const bool ok = (spec.kind == Kind::Choice && isChoice(spec, word)) ||
                  ((spec.kind == Kind::Voxel || spec.kind == Kind::Box) && word == "auto") ||
                  (spec.kind == Kind::Voxel && word == "none");
  return ok ? std::string() : std::string(spelling) + " must be " + requirementOf(spec);
}

void setOption(RegistrationOptions& o, const OptionSpec& spec, double value,
               std::string_view spelling) {
  // Checked before any write, so o is unchanged when this throws.
  const std::string message = checkOption(spec, value, spelling);
  if (!message.empty()) throw InvalidArgument(message);
  Options& s = o.search;
  const std::string_view name = spec.name;
  const bool on = value != 0.0;
  if (name == "th") {
    s.th = value;
  } else if (name == "voxel") {
    // The field holds three cases in one number: positive is an edge, negative is none, and 0 is
    // auto. A given 0 means none and so must be stored as -1, or it would turn into auto.
    o.voxel = value > 0.0 ? value : -1.0;
  } else if (name == "max_points") {
    o.maxSourcePoints = static_cast<std::size_t>(value);
  } else if (name == "max_target_points") {
    o.maxTargetPoints = static_cast<std::size_t>(value);
  } else if (name == "rotation_only") {
    o.rotationOnly = on;
  } else if (name == "centre") {
    o.centre = on;
  } else if (name == "refine") {
    o.refinement = on ? Refinement::PointToPoint : Refinement::None;  // true: the default ICP
  } else if (name == "max_iterations") {
    o.maxIterations = static_cast<int>(value);
  } else if (name == "search") {
    // The option says whether to search and the field whether to skip it, hence the negation.
    o.skipSearch = !on;
  } else if (name == "lwbnd") {
    s.lwbnd = static_cast<int>(value);
  } else if (name == "gap") {
    s.gap = static_cast<int>(value);
  } else if (name == "match_lists") {
    s.matchLists = on;
  } else if (name == "local_refinement") {
    s.localRefinement = on;
  } else if (name == "threads") {
    s.threads = static_cast<int>(value);
  } else if (name == "time_limit") {
    // Infinity and 0 both mean no limit; only 0 is stored for it.
    s.timeLimit = std::isinf(value) ? 0.0 : value;
  } else if (name == "memory_limit") {
    // As a double, kMaxBytes rounds up to 2^64, one more than a 64-bit std::size_t can hold. A
    // value that reaches it gets the maximum, because the cast would be undefined.
    s.memoryLimit = value >= kMaxBytes ? std::numeric_limits<std::size_t>::max()
                                       : static_cast<std::size_t>(value);
  } else if (name == "verbose") {
    s.verbose = on;
  } else {
    notStored(spec);
  }
}

void setOption(RegistrationOptions& o, const OptionSpec& spec, std::string_view word,
               std::string_view spelling) {
  const std::string message = checkOption(spec, word, spelling);
  if (!message.empty()) throw InvalidArgument(message);
  const std::string_view name = spec.name;
  if (name == "voxel") {
    o.voxel = word == "auto" ? 0.0 : -1.0;
  } else if (name == "refine") {
    // The check has let through only the words in the row's choices, so what remains is none. A
    // word added to the table without a case here would silently select None.
    o.refinement = word == "plane"   ? Refinement::PointToPlane
                   : word == "point" ? Refinement::PointToPoint
                                     : Refinement::None;
  } else if (name == "box") {
    o.autoBox = true;
  } else {
    notStored(spec);
  }
}

// Lists the rows that share at least one bit with frontEnds. The front_ends entry of each row
// still names all of its front ends, not just those asked for.
std::string toJson(unsigned frontEnds) {
  // A required option (th) has no default.
  auto orNull = [](const char* text) { return text[0] != '\0' ? quoted(text) : "null"; };
  std::string json = "[";
  bool first = true;
  for (const OptionSpec& spec : kTable) {
    if ((spec.frontEnds & frontEnds) == 0) continue;
    std::string where;
    const std::pair<unsigned, const char*> names[] = {{kCli, "cli"},
                                                      {kPython, "python"},
                                                      {kPluginField, "plugin_field"},
                                                      {kPluginArgument, "plugin_argument"}};
    for (const auto& [bit, label] : names) {
      if (spec.frontEnds & bit) where += (where.empty() ? "" : ", ") + quoted(label);
    }
    const bool numeric = hasRange(spec.kind);
    // JSON has no infinity, so an open end becomes null: th is written with min 0 and max null.
    auto bound = [&](double v) { return numeric && std::isfinite(v) ? number(v) : "null"; };
    json += first ? "\n  {" : ",\n  {";
    first = false;
    // Defaults are written as strings even when they are numbers. A null pluginDefault means the
    // plug-ins share the general default, so it falls back to that: max_points gives "500" and
    // "0", gap gives "0" twice.
    json += "\"name\": " + quoted(spec.name) + ", \"kind\": " + quoted(kindName(spec.kind)) +
            ", \"default\": " + orNull(spec.defaultText) + ", \"plugin_default\": " +
            orNull(spec.pluginDefault != nullptr ? spec.pluginDefault : spec.defaultText) +
            ", \"min\": " + bound(spec.min) + ", \"max\": " + bound(spec.max) +
            ", \"min_excluded\": " + (spec.minExcluded ? "true" : "false") +
            ", \"choices\": " + (spec.choices != nullptr ? quoted(spec.choices) : "null") +
            ", \"requirement\": " + quoted(requirementOf(spec)) +
            ", \"help\": " + quoted(spec.help) + ", \"flag\": " + quoted(cliFlag(spec)) +
            ", \"field\": " + quoted(fieldName(spec)) + ", \"front_ends\": [" + where + "]}";
  }
  return json + "\n]\n";
}

std::string cliHelp() {
  std::string text;
  for (const OptionSpec& spec : kTable) {
    if ((spec.frontEnds & kCli) == 0) continue;
    std::string flag = "  " + cliFlag(spec);
    // The second character tells the two sorts of alias apart: a short one such as -v goes in
    // front of the flag, a long one such as --local is added at the end of the help.
    if (spec.cliAlias != nullptr && spec.cliAlias[1] != '-') {
      flag = std::string("  ") + spec.cliAlias + ", " + cliFlag(spec);
    }
    if (spec.metavar != nullptr) flag += std::string(" ") + spec.metavar;
    std::string help = spec.help;
    // A help that says what 0 means says the default when 0 is it.
    const bool saysDefault =
        std::string_view(spec.defaultText) == "0" && help.find("(0: ") != std::string::npos;
    // The flag shown here is the --no- form while the table's help describes the option when on,
    // so the prefix reverses the meaning.
    if (spec.kind == Kind::Flag && std::string_view(spec.defaultText) == "true") {
      help.insert(0, "turns off what is on by default: ");
    } else if (spec.kind != Kind::Flag && spec.defaultText[0] != '\0' && !saysDefault) {
      help += std::string(" (default ") + spec.defaultText + ")";
    }
    if (spec.cliAlias != nullptr && spec.cliAlias[1] == '-') {
      help += std::string("; also ") + spec.cliAlias;
    }
    // The flag, then the help from column 22 (on the next line when the flag is longer),
    // wrapped at 96 columns.
    constexpr std::size_t kColumn = 22, kWidth = 96;
    std::string line = flag;
    // Keeps at least one space between flag and help. "  --max-points N" has 16 characters and
    // shares its line; "  --max-target-points N" has 23 and gets its own.
    if (line.size() + 1 > kColumn) {
      text += line + "\n";
      line.clear();
    }
    line.resize(kColumn, ' ');
    std::size_t start = 0;
    while (start < help.size()) {
      // 96 - 22 leaves 74 characters of help per line. When more remains, the line breaks at the
      // last space within reach.
      std::size_t room = kWidth - kColumn, stop = start + room;
      if (stop >= help.size()) {
        stop = help.size();
      } else {
        const std::size_t space = help.rfind(' ', stop);
        // A space at or before start belongs to text already written; using it would stall the
        // loop or make stop - start wrap around. The line is then cut at full width, inside the
        // word.
        if (space != std::string::npos && space > start) stop = space;
      }
      line += help.substr(start, stop - start);
      text += line + "\n";
      line.assign(kColumn, ' ');
      start = stop;
      while (start < help.size() && help[start] == ' ') ++start;
    }
  }
  return text;
}

}  // namespace reg::options
