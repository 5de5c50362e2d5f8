// The table of options against the structs it describes: its defaults are the defaults of
// RegistrationOptions (and of the plug-ins' workflow), every spelling finds its entry, and the
// ranges refuse exactly what lies outside them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "reg/registration/options_table.h"
#include "reg/registration/registration.h"
#include "reg/registration/workflow.h"

namespace {

namespace opt = reg::options;

// Every field the table may write, in one comparable value.
auto fieldsOf(const reg::RegistrationOptions& o) {
  // A field missing from this tuple goes unchecked in both comparisons of
  // DefaultsAreThoseOfTheStructs, so a field that a new option writes has to be added here too.
  const reg::Options& s = o.search;
  return std::make_tuple(s.th, s.lwbnd, s.gap, s.matchLists, s.localRefinement, s.threads,
                         s.timeLimit, s.memoryLimit, s.verbose, o.rotationOnly, o.centre,
                         o.skipSearch, o.voxel, o.maxSourcePoints, o.maxTargetPoints, o.autoBox,
                         static_cast<int>(o.refinement), o.maxIterations);
}

// Applies every default of the table (the plug-ins' where asked) to `o`.
void applyDefaults(reg::RegistrationOptions& o, bool plugin) {
  for (const opt::OptionSpec* spec = opt::begin(); spec != opt::end(); ++spec) {
    // The plug-in text wins only where an entry has one; a null pluginDefault falls back to the
    // common default.
    const std::string text =
        plugin && spec->pluginDefault != nullptr ? spec->pluginDefault : spec->defaultText;
    // An entry skipped here leaves its field as the struct initialised it.
    if (text.empty() || std::string_view(spec->name) == "th_frac") continue;  // required: th
    // These kinds can have words as defaults, such as "auto" for voxel, so they go through the
    // text overload of setOption; the other kinds take a number.
    if (spec->kind == opt::Kind::Choice || spec->kind == opt::Kind::Voxel ||
        spec->kind == opt::Kind::Box) {
      opt::setOption(o, *spec, text, spec->name);
    } else {
      opt::setOption(o, *spec, opt::defaultNumber(*spec), spec->name);
    }
  }
}

TEST(OptionsTable, DefaultsAreThoseOfTheStructs) {
  reg::RegistrationOptions fromTable;
  // Both structs start out equal, so a table that wrote nothing would still pass; values planted
  // beforehand reveal a default that is never applied.
  fromTable.voxel = 123.0;  // overwritten by the default "auto"
  fromTable.maxIterations = 7;
  applyDefaults(fromTable, false);
  const reg::RegistrationOptions defaults;
  EXPECT_EQ(fieldsOf(fromTable), fieldsOf(defaults));

  // The plug-ins search the points as given: no reduction, no refinement, their own box.
  reg::RegistrationOptions plugin;
  applyDefaults(plugin, true);
  reg::RegistrationOptions expected;
  // -1 is how an input of 0 is stored, as ValuesLandInTheirFields checks.
  expected.voxel = -1.0;
  expected.refinement = reg::Refinement::None;
  EXPECT_EQ(fieldsOf(plugin), fieldsOf(expected));
}

TEST(OptionsTable, EverySpellingFindsItsEntry) {
  for (const opt::OptionSpec* spec = opt::begin(); spec != opt::end(); ++spec) {
    for (const std::string& spelling :
         {std::string(spec->name), opt::fieldName(*spec), opt::cliFlag(*spec)}) {
      // This compares addresses, not names: if two entries shared a spelling, findOption could
      // return only one of them and the other would fail here.
      EXPECT_EQ(opt::findOption(spelling), spec) << spelling;
    }
    if (spec->cliAlias != nullptr) {
      EXPECT_EQ(opt::findOption(spec->cliAlias), spec);
    }
  }
  // These pairs are written out by hand rather than built with fieldName and cliFlag, so a mistake
  // shared by those helpers and findOption still shows.
  const struct {
    const char* spelling;
    const char* name;
  } cases[] = {{"memory_limit", "memory_limit"},        {"memoryLimit", "memory_limit"},
               {"--memory-limit", "memory_limit"},      {"--no-match-lists", "match_lists"},
               {"--local", "local_refinement"},         {"-v", "verbose"},
               {"maxTargetPoints", "max_target_points"}};
  for (const auto& c : cases) {
    const opt::OptionSpec* spec = opt::findOption(c.spelling);
    ASSERT_NE(spec, nullptr) << c.spelling;
    EXPECT_STREQ(spec->name, c.name) << c.spelling;
  }
  // Near misses: lookup respects case, and the dashed form does not accept underscores.
  for (const char* unknown : {"memorylimit", "--memory_limit", "--match-lists-off", "", "-"}) {
    EXPECT_EQ(opt::findOption(unknown), nullptr) << unknown;
  }
}

TEST(OptionsTable, RangesRefuseExactlyWhatLiesOutside) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Limits are tested from both sides, for example 256 and 257 threads, or 2147483647, the largest
  // 32-bit int, and the number after it. NaN has its own rows because every ordered comparison
  // with it is false, so a test for "below the minimum or above the maximum" would let it through.
  const struct {
    const char* name;
    double value;
    bool accepted;
  } cases[] = {
      {"th", 1e-300, true},
      {"th", 0.0, false},
      {"th", inf, false},
      {"th", nan, false},
      {"threads", 0, true},
      {"threads", 256, true},
      {"threads", 257, false},
      {"threads", 1.5, false},
      {"threads", -1, false},
      {"gap", 2147483647.0, true},
      {"gap", 2147483648.0, false},
      {"time_limit", inf, true},
      {"time_limit", 0.0, true},
      {"time_limit", -1e-9, false},
      {"time_limit", nan, false},
      {"memory_limit", 0.0, true},
      {"memory_limit", -1, false},
      {"memory_limit", nan, false},
      {"memory_limit", 1e20, false},
      {"voxel", 0.0, true},
      {"voxel", -0.5, false},
      {"voxel", inf, false},
      {"max_points", 0, true},
      {"max_points", -1, false},
      {"verbose", 1, true},
      {"verbose", nan, false},
  };
  for (const auto& c : cases) {
    const opt::OptionSpec* spec = opt::findOption(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    // An empty message means the value is accepted; "X" is the label that has to reappear at the
    // start of a refusal.
    const std::string message = opt::checkOption(*spec, c.value, "X");
    EXPECT_EQ(message.empty(), c.accepted) << c.name << " " << c.value << ": " << message;
    if (!c.accepted) {
      EXPECT_EQ(message, "X must be " + opt::requirementOf(*spec));
      reg::RegistrationOptions o;
      // setOption has to enforce the same range itself, since a caller may not have run
      // checkOption first.
      EXPECT_THROW(opt::setOption(o, *spec, c.value, "X"), reg::InvalidArgument);
    }
  }
  const opt::OptionSpec& refine = *opt::findOption("refine");
  EXPECT_EQ(opt::checkOption(refine, "plane", "refine"), "");
  // A valid word followed by an extra letter is refused, so the whole word must match.
  EXPECT_EQ(opt::checkOption(refine, "planes", "refine"),
            "refine must be 'point', 'plane' or 'none'");
}

TEST(OptionsTable, ValuesLandInTheirFields) {
  reg::RegistrationOptions o;
  opt::setOption(o, *opt::findOption("memory_limit"), 4096.0, "m");
  opt::setOption(o, *opt::findOption("time_limit"), std::numeric_limits<double>::infinity(), "t");
  opt::setOption(o, *opt::findOption("voxel"), 0.0, "v");
  opt::setOption(o, *opt::findOption("max_target_points"), 12.0, "n");
  // The sense is inverted: turning "search" off sets skipSearch.
  opt::setOption(o, *opt::findOption("search"), 0.0, "s");
  opt::setOption(o, *opt::findOption("refine"), "plane", "r");
  EXPECT_EQ(o.search.memoryLimit, 4096u);
  EXPECT_EQ(o.search.timeLimit, 0.0);  // infinity: no limit
  EXPECT_EQ(o.voxel, -1.0);            // 0: every point
  EXPECT_EQ(o.maxTargetPoints, 12u);
  EXPECT_TRUE(o.skipSearch);
  EXPECT_EQ(o.refinement, reg::Refinement::PointToPlane);
  // th_frac and the box are resolved by the front ends, with the clouds they hold.
  EXPECT_THROW(opt::setOption(o, *opt::findOption("th_frac"), 0.1, "f"), std::logic_error);
}

TEST(ThresholdFromFraction, TheDiagonalOfTheTargetsBox) {
  // No two of these points are 13 apart: the farthest pair, (3, 4, 0) and (1, 1, 12), is about
  // 12.53 apart. Half of that is about 6.26, so a result of 6.5 can only come from the box.
  const double y[] = {0, 0, 0, 3, 4, 0, 1, 1, 12};  // box 3 x 4 x 12: diagonal 13
  EXPECT_DOUBLE_EQ(reg::thresholdFromFraction(reg::Matrix3X(y, 3), 0.5), 6.5);
  // Coinciding points give a box with diagonal 0, and any fraction of it is a threshold of 0,
  // which the table refuses for th as well.
  const double same[] = {1, 2, 3, 1, 2, 3};
  EXPECT_THROW(reg::thresholdFromFraction(reg::Matrix3X(same, 2), 0.1), reg::InvalidArgument);
  EXPECT_THROW(reg::thresholdFromFraction(reg::Matrix3X(y, 3), 0.0), reg::InvalidArgument);
}

}  // namespace
