/*
 * Runs the path normalisers through tables of input and expected text. Run gives the three
 * hierarchical ones a common frame that also checks the reported range, and Special, NonSpecial
 * and File each bind it to one function. FindDriveLetter and the opaque path, query and fragment
 * functions are called directly, because their signatures or results differ. Expected query and
 * fragment texts include the leading "?" or "#", while the ranges leave it out.
 */
#include "url/path_normalization.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace url {
namespace {

using Normalizer = bool (*)(std::string_view,
                            UrlComponent,
                            CanonicalOutput<char>*,
                            UrlComponent*);

// Normalises all of `path` behind a one-byte prefix, so the result also shows
// that the out component starts where the path was written.
std::string Run(Normalizer normalizer, std::string_view path) {
  std::string text(1, '#');
  text.append(path);
  InlineCanonicalOutput<char, 16> output;
  // This byte sits right before the path, so a ".." that climbed past the first "/" would damage
  // it.
  output.Append('!');
  UrlComponent out;
  EXPECT_TRUE(normalizer(
      text, UrlComponent(1, static_cast<int32_t>(path.size())), &output, &out));
  EXPECT_EQ(out.begin, 1);
  EXPECT_EQ(out.end(), output.length());
  return std::string(output.view().substr(1));
}

std::string Special(std::string_view path) {
  return Run(&NormalizePath, path);
}
std::string NonSpecial(std::string_view path) {
  return Run(&NormalizeNonSpecialPath, path);
}
std::string File(std::string_view path) {
  return Run(&NormalizeFilePath, path);
}

// Views rather than C strings, so that an input may hold a NUL byte when its length is given.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// Escaped dots count as dots when they form a whole segment: "/a/%2E%2e/x" gives "/x". In
// "/%2Efoo" the dot is part of a name, and the expected text relies on
// kPreservePercentEncodedDotInPath being enabled. "/a//../b" loses just the empty segment between
// the two slashes.
TEST(PathNormalizationTest, ResolvesDotSegments) {
  const Case cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/a/.", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/b/../../..", "/"},
      {"/a//../b", "/a/b"},
      {"/%2e/x", "/x"},
      {"/a/%2E%2e/x", "/x"},
      {"/a/.%2E", "/"},
      {"/%2Efoo", "/%2Efoo"},
      {"/.foo", "/.foo"},
      {"/..a", "/..a"},
      {"/a.", "/a."},
      {"/a/...", "/a/..."},
      {"/a/..%2", "/a/..%2"},
      {"/a/.\\b", "/a/b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Special(c.input), c.expected) << c.input;
}

// The converted slash takes part in dot handling: after "\a\" the ".." removes "a", leaving "/b".
TEST(PathNormalizationTest, TurnsBackslashesIntoSlashesInSpecialPaths) {
  EXPECT_EQ(Special("a/b"), "/a/b");
  EXPECT_EQ(Special("\\a\\b"), "/a/b");
  EXPECT_EQ(Special("\\a\\..\\b"), "/b");
  EXPECT_EQ(Special(""), "/");
}

TEST(PathNormalizationTest, KeepsBackslashesInNonSpecialPaths) {
  EXPECT_EQ(NonSpecial("\\a\\b"), "/\\a\\b");
  EXPECT_EQ(NonSpecial("/a/b/../c"), "/a/c");
  // A backslash ends a dot segment, as a slash does.
  EXPECT_EQ(NonSpecial("/a/.\\b"), "/a/b");
  // The backslash that ends the ".." is consumed with it and does not appear in the result.
  EXPECT_EQ(NonSpecial("/a/b/..\\c"), "/a/c");
  EXPECT_EQ(NonSpecial("a"), "/a");
  // An empty non-special path stays empty, whereas Special("") gives "/".
  EXPECT_EQ(NonSpecial(""), "");
}

// Valid escapes keep their spelling, so "%41" does not turn into "A" and "%2f" keeps its lower
// case. The lone byte 0xE9 is not valid UTF-8 and still becomes "%E9", as paths are escaped by
// byte.
TEST(PathNormalizationTest, EscapesWhatPathsMayNotHold) {
  const Case cases[] = {
      {"/a%2fb", "/a%2fb"},
      {"/%41", "/%41"},
      {"/100%", "/100%"},
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
      {"/a b", "/a%20b"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/\xE9", "/%E9"},
      {"/a{b}|c^", "/a%7Bb%7D%7Cc%5E"},
      {"/a[b]", "/a[b]"},
      {"/\"<>`#?", "/%22%3C%3E%60%23%3F"},
      {"/!$&'()*+,-:;=@_~", "/!$&'()*+,-:;=@_~"},
      {std::string_view("/\0\x1F\x7F", 4), "/%00%1F%7F"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Special(c.input), c.expected) << c.input;
}

// "C:x" gains a slash after the drive because the rest, "x", is normalised as its own path, while
// "/C:" has no rest and gains none.
TEST(PathNormalizationTest, WritesDriveLettersOfFilePaths) {
  const Case cases[] = {
      {"C:/x", "/C:/x"},     {"/c|/x", "/C:/x"},
      {"/C:", "/C:"},        {"c:", "/C:"},
      {"\\c:\\x", "/C:/x"},  {"/./C:/x", "/C:/x"},
      {"/C:/../..", "/C:/"}, {"/a/C:/x", "/a/C:/x"},
      {"/x", "/x"},          {"", "/"},
      {"C:x", "/C:/x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(File(c.input), c.expected) << c.input;
}

// An empty segment counts as content, so "//C:" has no drive, but "/./c:" has one, as "/./"
// reduces to "/". A digit before the colon is not a drive letter.
TEST(PathNormalizationTest, FindsOnlyTheFirstDriveLetterAfterARoot) {
  auto find = [](std::string_view path) {
    return FindDriveLetter(path,
                           UrlComponent(0, static_cast<int32_t>(path.size())));
  };
  EXPECT_EQ(find("C:"), 0);
  EXPECT_EQ(find("/C|/x"), 1);
  EXPECT_EQ(find("\\/.C:"), -1);
  EXPECT_EQ(find("/./c:"), 3);
  EXPECT_EQ(find("/a/C:/x"), -1);
  EXPECT_EQ(find("//C:"), -1);
  EXPECT_EQ(find("C"), -1);
  EXPECT_EQ(find("1:/x"), -1);
}

// The byte 0xFF cannot be part of UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD. The
// space and "<" stay as written.
TEST(PathNormalizationTest, CopiesOpaquePathsEscapingOnlyNonPrintables) {
  const std::string text = "text/plain,a b<c\x01\xC3\xA9\xFF";
  InlineCanonicalOutput<char, 8> output;
  UrlComponent out;
  NormalizeOpaquePath(text, UrlComponent(0, static_cast<int32_t>(text.size())),
                      &output, &out);
  EXPECT_EQ(output.view(), "text/plain,a b<c%01%C3%A9%EF%BF%BD");
  EXPECT_EQ(out, UrlComponent(0, output.length()));

  // `out` still holds the range of the first call, so this shows that an absent path resets it.
  NormalizeOpaquePath(text, UrlComponent(), &output, &out);
  EXPECT_FALSE(out.is_present());
}

// The apostrophe is escaped in queries, while a further "?" and "/" or "@" are kept.
TEST(PathNormalizationTest, EscapesQueries) {
  const Case cases[] = {
      {"a b'c<d", "?a%20b%27c%3Cd"},
      {"a?b/c@d", "?a?b/c@d"},
      {"\xC3\xA9", "?%C3%A9"},
      {"", "?"},
  };
  for (const Case& c : cases) {
    InlineCanonicalOutput<char, 8> output;
    UrlComponent out;
    NormalizeQuery(c.input,
                   UrlComponent(0, static_cast<int32_t>(c.input.size())),
                   &output, &out);
    EXPECT_EQ(output.view(), c.expected) << c.input;
    EXPECT_EQ(out, UrlComponent(1, output.length() - 1)) << c.input;
  }
  InlineCanonicalOutput<char, 8> output;
  // Starts as a present component, so the check below fails unless the function resets it.
  UrlComponent out(3, 3);
  NormalizeQuery("x", UrlComponent(), &output, &out);
  EXPECT_FALSE(out.is_present());
  EXPECT_EQ(output.length(), 0);
}

// Braces and a second "#" pass through, though paths escape them. Invalid UTF-8 becomes U+FFFD, as
// in opaque paths.
TEST(PathNormalizationTest, EscapesFragments) {
  const Case cases[] = {
      {"a b`c", "#a%20b%60c"},
      {"x#y", "#x#y"},
      {"{}", "#{}"},
      {"\"<>'", "#%22%3C%3E'"},
      {"\xC3\xA9\xFF", "#%C3%A9%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    InlineCanonicalOutput<char, 8> output;
    UrlComponent out;
    NormalizeFragment(c.input,
                      UrlComponent(0, static_cast<int32_t>(c.input.size())),
                      &output, &out);
    EXPECT_EQ(output.view(), c.expected) << c.input;
    EXPECT_EQ(out, UrlComponent(1, output.length() - 1)) << c.input;
  }
}

}  // namespace
}  // namespace url
