/*
 * Checks the glob matcher on its own with text and pattern pairs, then whole tables built from
 * switch strings and asked for the level of a file. Each table keeps a pointer to the test's local
 * min_log_level, which it may write when built and reads again when no pattern matches, so that
 * variable links the steps of a test.
 */
#include "base/vlog.h"

#include "gtest/gtest.h"

namespace logging {
namespace {

struct PatternCase {
  const char* text;
  const char* pattern;
  bool matches;
};

TEST(MatchVlogPatternTest, MatchesGlobsOverTheWholeText) {
  // Some rows make the star give up an early match: for "a?p_*er" the "er" at offset 5 of
  // "app_server" fits but leaves "ver" over, so the matcher resumes after the star until the "er"
  // at offset 8 ends the text.
  const PatternCase cases[] = {
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"a", "", false},
      {"app_server", "app*", true},
      {"app", "app*", true},
      {"ap", "app*", false},
      {"my_app", "app*", false},
      {"my_app", "*app", true},
      {"app_server", "a?p_*er", true},
      {"app_server", "*_*", true},
      {"aaab", "*ab", true},
      {"abcabd", "*abd", true},
      {"abcabd", "a*c*d", true},
      {"abcabe", "a*c*d", false},
      {"App", "app", false},
      {"foo/bar/baz.cc", "foo/*", true},
      {"foo\\bar\\baz.cc", "foo/*", true},
      {"foo/bar/baz.cc", "foo\\bar\\*", true},
      {"foo/bar", "foo?bar", true},
      {"foo/bar", "foo/baz", false},
      {"x/foo/bar/y.cc", "*/foo/bar/*", true},
      {"x/foo/baz/y.cc", "*/foo/bar/*", false},
  };
  for (const PatternCase& c : cases) {
    EXPECT_EQ(MatchVlogPattern(c.text, c.pattern), c.matches)
        << "'" << c.text << "' against '" << c.pattern << "'";
  }
}

struct LevelCase {
  const char* file;
  int level;
};

TEST(VerboseLogTableTest, ModulePatternsAndPathPatterns) {
  int min_log_level = 0;
  VerboseLogTable table("", "app*=2,brisel/updater/*=3,foo=4,*/net/*=5",
                        &min_log_level);
  // "foo.unittest.cc" loses only its last extension, so its module "foo.unittest" misses the
  // pattern "foo" and the level falls back to the negated minimum, 0.
  const LevelCase cases[] = {
      {"..\\..\\brisel\\app\\app_server.cc", 2},
      {"../../brisel/app/app.h", 2},
      {"..\\..\\brisel\\updater\\util\\util.cc", 3},
      {"../../brisel/updater/x.cc", 3},
      // Module patterns come first in the table's order.
      {"..\\..\\brisel\\updater\\app_shim.cc", 2},
      {"..\\..\\base\\foo.cc", 4},
      {"..\\..\\base\\foo-inl.h", 4},
      {"..\\..\\base\\foo.unittest.cc", 0},
      {"..\\..\\base\\food.cc", 0},
      {"..\\..\\base\\net\\socket.cc", 5},
      {"..\\..\\base\\other.cc", 0},
  };
  for (const LevelCase& c : cases)
    EXPECT_EQ(table.GetVlogLevel(c.file), c.level) << c.file;
}

TEST(VerboseLogTableTest, UnmatchedFilesFollowTheMinimumSeverity) {
  int min_log_level = -3;
  VerboseLogTable table("", "foo=1", &min_log_level);
  EXPECT_EQ(table.GetVlogLevel("../../base/bar.cc"), 3);
  // The table holds the pointer, not the value, so this change shows in the next query without a
  // new table.
  min_log_level = 0;
  EXPECT_EQ(table.GetVlogLevel("../../base/bar.cc"), 0);
  EXPECT_EQ(table.GetVlogLevel("../../base/foo.cc"), 1);
}

TEST(VerboseLogTableTest, VSwitchSetsMinimumSeverityWhenANumber) {
  int min_log_level = 0;
  VerboseLogTable one("1", "", &min_log_level);
  EXPECT_EQ(min_log_level, -1);
  EXPECT_EQ(one.GetVlogLevel("../../base/any.cc"), 1);

  min_log_level = 0;
  VerboseLogTable not_a_number("two", "", &min_log_level);
  EXPECT_EQ(min_log_level, 0);
  // The parser reads the 2 but reports failure, and the switch counts only on success, so the
  // minimum stays 0.
  VerboseLogTable trailing("2x", "", &min_log_level);
  EXPECT_EQ(min_log_level, 0);
}

TEST(VerboseLogTableTest, MalformedLevelKeepsWhatTheNumberParserLeaves) {
  int min_log_level = 0;
  // "3x" parses as 3 with failure; "y" as 0.
  VerboseLogTable table("", "a=3x,b=y", &min_log_level);
  // For vmodule levels the constructor ignores the parser's success result and stores the number
  // it left.
  EXPECT_EQ(table.GetVlogLevel("../../a.cc"), 3);
  EXPECT_EQ(table.GetVlogLevel("../../b.cc"), 0);
}

}  // namespace
}  // namespace logging
