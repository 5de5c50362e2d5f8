// Every option of the searches and the workflow, described once: its name, kind, default, range
// and help. The command-line tool, the Python module and the plug-ins read their options through
// this table, check them with checkOption and store them with setOption, so that an option added
// here appears in all three with the same name, range and message.
//
// Spellings. An option has one name, in lower case with underscores (`memory_limit`), and each
// front end spells it by a fixed rule:
//   Python keyword       the name                         memory_limit=
//   command-line flag    "--" + the name, '_' -> '-'      --memory-limit B
//                        a switch on by default: "--no-"  --no-match-lists
//   plug-in struct field the name in lower camel case     memoryLimit
// and the few older spellings that differ (`--local`, `-v`) are kept as aliases of the entry.
// findOption accepts every spelling, so a front end never keeps its own list of names.
//
// Where an option is taken. Most options are everywhere; some are positional arguments of the
// plug-ins (th, lwbnd, gap, ml, useLocal, the box), which keep the host's reading of those
// arguments; a few belong to the front ends that read files or whole clouds (th_frac, the
// switches of the workflow). Options that are not about the search or the workflow (the CLI's
// --json, --output and -q, Python's progress callback, warn and initial transform) stay with
// their front end and are not in the table.
//
// Messages. checkOption returns "<spelling> must be <requirement>" for a value out of range,
// the one message every front end reports for that violation; the front ends add what they add
// to every message (the plug-ins "Invalid input. Option ", Python ", got <value>", the CLI its
// program name). A value of the wrong type (a word where a number goes) is the front end's own
// error, since only it knows how the value was written.
//
// Adding an option: an entry in the table (options_table.cpp) and its field in setOption; the CLI
// and the plug-ins take it from there. Python's register() needs its keyword written out (with
// the table's default), which tests/python/test_options.py checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "reg/registration/workflow.h"

namespace reg::options {

enum class Kind {
  Flag,     // true or false; the CLI takes it as a switch
  Integer,  // a whole number in [min, max]
  Real,     // a finite number in its range
  Seconds,  // a number of seconds >= 0; 0 and infinity: no limit
  Bytes,    // a number of bytes >= 0; 0: the default; the CLI also takes K, M and G suffixes
  Choice,   // one word of `choices`
  Voxel,    // 'auto' (th), 'none' (every point), or an edge >= 0 (0: none)
  Box,      // 'auto' or six numbers lx, ly, lz, hx, hy, hz
};

// Where an option is taken (a mask).
enum FrontEnd : unsigned {
  kCli = 1u,
  kPython = 2u,
  kPluginField = 4u,     // a field of the plug-ins' trailing options struct
  kPluginArgument = 8u,  // a positional argument of the plug-ins (not a struct field)
  kEverywhere = kCli | kPython | kPluginField,
};

struct OptionSpec {
  const char* name;  // the one name: the Python keyword, and the root of the other spellings
  Kind kind;
  unsigned frontEnds;
  // The default as a front end shows it ("0", "true", "auto", "point"); for the plug-ins
  // pluginDefault when it differs (they search the points as given: no reduction, no refinement).
  const char* defaultText;
  const char* pluginDefault;
  // Closed range of the numeric kinds (Integer, Real, Seconds, Bytes); a Real may exclude min.
  double min;
  double max;
  bool minExcluded;
  const char* choices;      // Choice: the words, separated by '|'
  const char* requirement;  // what a value must be, for the messages ("a positive finite number")
  const char* help;         // one line for --help and the docs
  const char* cliAlias;     // an older flag kept ("--local"), or null
  const char* metavar;      // the value's placeholder in --help ("N", "S", "B"), or null
};

// The whole table, in the order of --help.
const OptionSpec* begin();
const OptionSpec* end();
std::size_t count();

// The entry of any spelling of a name (memory_limit, memoryLimit, --memory-limit, --no-search,
// an alias), or null.
const OptionSpec* findOption(std::string_view spelling);

// The front ends' spellings of an entry.
std::string cliFlag(const OptionSpec& spec);    // "--memory-limit", "--no-match-lists"
std::string fieldName(const OptionSpec& spec);  // "memoryLimit"

// Whether `spelling` is the "--no-" flag of a switch on by default (the value it sets is false).
bool isNegatedFlag(const OptionSpec& spec, std::string_view spelling);

// What a value must be ("an integer in [0, 256]"), for the messages.
std::string requirementOf(const OptionSpec& spec);
// "bool", "int", "double", "seconds", "bytes", "enum", "voxel", "box".
const char* kindName(Kind kind);
// Whether the kind has a numeric range (min, max).
bool hasRange(Kind kind);

// The default value of a numeric kind or a flag (1 for true), 0 when the default is a word.
double defaultNumber(const OptionSpec& spec);

// "" when `value` may be given for the option, else "<spelling> must be <requirement>". A Choice
// takes a number where a front end has only booleans: true its first word, false 'none'.
std::string checkOption(const OptionSpec& spec, double value, std::string_view spelling);
std::string checkOption(const OptionSpec& spec, std::string_view word, std::string_view spelling);

// Stores a checked value in the options; InvalidArgument with checkOption's message when it is
// out of range, std::logic_error for an option the workflow options do not hold (th_frac, box:
// the front ends resolve those with the files or arrays they hold).
void setOption(RegistrationOptions& options, const OptionSpec& spec, double value,
               std::string_view spelling);
void setOption(RegistrationOptions& options, const OptionSpec& spec, std::string_view word,
               std::string_view spelling);

// The table as a JSON array, one object per entry with its spellings and where it is taken:
// what `globreg --list-options` prints. `frontEnds` selects the entries (any bit of the mask).
std::string toJson(unsigned frontEnds = kCli | kPython | kPluginField | kPluginArgument);

// The help lines of the CLI's flags, each "  --flag METAVAR  help", wrapped at 96 columns.
std::string cliHelp();

}  // namespace reg::options
