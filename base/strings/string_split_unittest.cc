/*
 * Checks the splitting functions on ordinary text and on the edges where they differ: empty input,
 * empty separators, adjacent separators and malformed pairs. The character-set splitters share one
 * table, so the copying and the viewing form must agree. The key-value tests reuse their output
 * containers between calls, which also shows that old content is removed.
 */
#include "base/strings/string_split.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

using Views = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

constexpr auto kKeep = WhitespaceHandling::kKeepWhitespace;
constexpr auto kTrim = WhitespaceHandling::kTrimWhitespace;
constexpr auto kAll = SplitResult::kWantAll;
constexpr auto kNonEmpty = SplitResult::kWantNonEmpty;

TEST(StringSplitTest, SplitStringAtAnySeparatorCharacter) {
  struct {
    std::string_view input;
    std::string_view separators;
    WhitespaceHandling whitespace;
    SplitResult result;
    Strings expected;
  } cases[] = {
      {"", ",", kKeep, kAll, {}},
      {"", "", kKeep, kAll, {}},
      {"a,,b,", ",", kKeep, kAll, {"a", "", "b", ""}},
      {"a,,b,", ",", kKeep, kNonEmpty, {"a", "b"}},
      {" a , b ", ",", kTrim, kAll, {"a", "b"}},
      {" a , b ", ",", kKeep, kAll, {" a ", " b "}},
      {"a,b;c", ",;", kKeep, kAll, {"a", "b", "c"}},
      {"a,b", "", kKeep, kAll, {"a,b"}},
      {",", ",", kKeep, kAll, {"", ""}},
      {" , ", ",", kTrim, kNonEmpty, {}},
      {"one", ",", kKeep, kAll, {"one"}},
  };
  // The views are turned into strings for the second check, so both functions are compared by
  // content with the same expected list.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected,
              SplitString(c.input, c.separators, c.whitespace, c.result))
        << c.input;
    const Views views =
        SplitStringPiece(c.input, c.separators, c.whitespace, c.result);
    EXPECT_EQ(c.expected, Strings(views.begin(), views.end())) << c.input;
  }
}

TEST(StringSplitTest, SplitStringPieceViewsIntoInput) {
  const std::string input = "k1,k2";
  const Views views = SplitStringPiece(input, ",", kKeep, kAll);
  ASSERT_EQ(2u, views.size());
  // Comparing addresses proves that nothing was copied: in "k1,k2" the second piece starts at
  // index 3 of the input's own buffer.
  EXPECT_EQ(input.data() + 3, views[1].data());
}

TEST(StringSplitTest, SplitStringUsingSubstr) {
  EXPECT_EQ((Views{"a", "b"}),
            SplitStringUsingSubstr("a--b", "--", kKeep, kAll));
  // Neither trimming nor filtering applies with an empty delimiter, so the outer spaces survive
  // kTrim.
  EXPECT_EQ((Views{" a--b "}),
            SplitStringUsingSubstr(" a--b ", "", kTrim, kNonEmpty));
  // Here an empty input is one empty piece, which only kWantNonEmpty removes. SplitString gives no
  // pieces in either mode.
  EXPECT_EQ((Views{""}), SplitStringUsingSubstr("", "--", kKeep, kAll));
  EXPECT_EQ((Views{}), SplitStringUsingSubstr("", "--", kKeep, kNonEmpty));
  EXPECT_EQ((Views{"a", "", "b", ""}),
            SplitStringUsingSubstr("a----b--", "--", kKeep, kAll));
  // The middle piece is a single space, which becomes empty by trimming and is then dropped.
  EXPECT_EQ((Views{"a", "b"}),
            SplitStringUsingSubstr(" a -- -- b", "--", kTrim, kNonEmpty));
  // A delimiter that overlaps itself is matched from left to right.
  EXPECT_EQ((Views{"", "-a"}),
            SplitStringUsingSubstr("---a", "--", kKeep, kAll));
}

TEST(StringSplitTest, KeyValuePairsReportMalformedPairs) {
  StringPairs pairs = {{"stale", "entry"}};
  // Only "c" makes this false, as it has no delimiter and leaves an empty pair. The doubled
  // delimiter in "b==2" is accepted, and the stale entry is gone.
  EXPECT_FALSE(SplitStringIntoKeyValuePairs("a=1, b==2,c", '=', ',', &pairs));
  EXPECT_EQ((StringPairs{{"a", "1"}, {"b", "2"}, {"", ""}}), pairs);

  EXPECT_TRUE(SplitStringIntoKeyValuePairs("x=1,y=2", '=', ',', &pairs));
  EXPECT_EQ((StringPairs{{"x", "1"}, {"y", "2"}}), pairs);

  EXPECT_FALSE(SplitStringIntoKeyValuePairs("x=", '=', ',', &pairs));
  EXPECT_EQ((StringPairs{{"x", ""}}), pairs);

  // Only the run right after the key is skipped.
  StringViewPairs views;
  EXPECT_TRUE(
      SplitStringIntoKeyValuePairs("k=v=w\n\nm = n \n", '=', '\n', &views));
  // The blank line yields no pair. Trimming removes the space after "n" but not those around the
  // delimiter.
  EXPECT_EQ((StringViewPairs{{"k", "v=w"}, {"m ", " n"}}), views);

  // Having no pairs at all counts as success.
  EXPECT_TRUE(SplitStringIntoKeyValuePairs("", '=', ',', &views));
  EXPECT_TRUE(views.empty());
}

TEST(StringSplitTest, SplitStringOnceAtFirstSeparator) {
  auto result = SplitStringOnce("k:v:w", ":");
  ASSERT_TRUE(result);
  EXPECT_EQ("k", result->first);
  EXPECT_EQ("v:w", result->second);

  // The earliest separator in the text wins, not the first one in the set: '=' stands at 1 and ':'
  // at 3.
  result = SplitStringOnce("a=b:c", ":=");
  ASSERT_TRUE(result);
  EXPECT_EQ("a", result->first);
  EXPECT_EQ("b:c", result->second);

  result = SplitStringOnce(":", ":");
  ASSERT_TRUE(result);
  EXPECT_EQ("", result->first);
  EXPECT_EQ("", result->second);

  EXPECT_FALSE(SplitStringOnce("kv", ":"));
  EXPECT_FALSE(SplitStringOnce("", ":"));
  EXPECT_FALSE(SplitStringOnce("k:v", ""));
}

}  // namespace
}  // namespace base
