/*
 * Pins down the escaping set, the unescaping rules and the raw decoders by exact input and output.
 * UnescapeUrlComponent is covered by a table of text, rules and result, the other functions by
 * single expectations. Malformed escapes appear throughout, since they must pass through unchanged
 * or be reported as no escape.
 */
#include "base/strings/escape.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// kUnescapeNormal is left out, yet letters and digits are still unescaped, as under any non-zero
// rules.
constexpr UnescapeRules kTagRules =
    kUnescapeSpaces | kUnescapePathSeparators | kUnescapeOtherSpecialChars;

TEST(EscapeTest, EscapesTheUrlEscapeSet) {
  EXPECT_EQ(EscapeUrlComponent("a b&c/d~", false), "a%20b%26c/d~");
  EXPECT_EQ(EscapeUrlComponent("a b&c/d~", true), "a+b%26c/d~");
  EXPECT_EQ(EscapeUrlComponent("\xE9", false), "%E9");
  // The length is given because the text begins with a NUL, which would otherwise end it.
  EXPECT_EQ(EscapeUrlComponent(std::string("\0\x1F\x7F", 3), false),
            "%00%1F%7F");
  EXPECT_EQ(EscapeUrlComponent(" \"#$%&'+;<=>?@[\\]^`{|}", false),
            "%20%22%23%24%25%26%27%2B%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%"
            "7D");
  // No character here is in the escape set and none is a space, so the text must come back
  // unchanged even with `use_plus`.
  const std::string kUnescaped = "ABCXYZabcxyz0123456789!()*,-./:_~";
  EXPECT_EQ(EscapeUrlComponent(kUnescaped, true), kUnescaped);
}

TEST(EscapeTest, EscapeWithCharsetEscapesOnlyTheSet) {
  Charmap set;
  set.Add('a');
  // "%" passes as it is, because only the given set counts here.
  EXPECT_EQ(EscapeWithCharset("banana %", set, false), "b%61n%61n%61 %");
  // The space turns into "+" although the set holds only "a".
  EXPECT_EQ(EscapeWithCharset("a a", set, true), "%61+%61");
}

TEST(EscapeTest, UnescapesUnderRules) {
  struct Case {
    const char* input;
    UnescapeRules rules;
    std::string expected;
  };
  // The rows go from single ASCII characters through the never-unescaped code points to malformed
  // UTF-8, broken escapes and plus signs. Lock symbol 1F512 stays escaped while its neighbour
  // 1F511 is decoded, which checks the edge of a range. The expected text for "%C3A" is split in
  // two literals, because "\xC3A" would be read as one hex escape.
  const Case cases[] = {
      {"%41%2D%7E", kUnescapeNormal, "A-~"},
      {"%61%5F%22%3C%3E%30", kUnescapeNormal, "a_\"<>0"},
      {"%2F", kUnescapeNormal, "%2F"},
      {"%20", kUnescapeNormal, "%20"},
      {"%2B", kUnescapeNormal, "%2B"},
      {"%00", kUnescapeNormal, "%00"},
      {"%2E", kUnescapeNormal, "%2E"},
      {"%20", kUnescapeSpaces, " "},
      {"%2F%5C", kUnescapePathSeparators, "/\\"},
      {"%2F%20%2B", kTagRules, "/ +"},
      {"%0A", kTagRules, "%0A"},
      {"%7F", kUnescapeOtherSpecialChars, "\x7F"},
      {"%2F", kUnescapeOtherSpecialChars, "%2F"},
      {"%41", 0, "%41"},
      {"%C3%A9", kUnescapeNormal, "\xC3\xA9"},
      {"%c3%a9", kUnescapeNormal, "\xC3\xA9"},
      {"%E2%80%AE", kUnescapeNormal, "%E2%80%AE"},
      {"%E2%80%8B", kTagRules, "%E2%80%8B"},
      {"%C2%A0", kUnescapeNormal, "%C2%A0"},
      {"%EF%BB%BF", kUnescapeNormal, "%EF%BB%BF"},
      {"%F3%A0%80%81", kUnescapeNormal, "%F3%A0%80%81"},
      {"%F0%9F%94%92", kUnescapeNormal, "%F0%9F%94%92"},
      {"%F0%9F%94%91", kUnescapeNormal, "\xF0\x9F\x94\x91"},
      {"%FF", kUnescapeNormal, "\xFF"},
      {"%C3", kUnescapeNormal, "\xC3"},
      {"%80", kUnescapeNormal, "\x80"},
      {"%C3%A9%80", kUnescapeNormal, "\xC3\xA9\x80"},
      {"%C3A", kUnescapeNormal,
       "\xC3"
       "A"},
      {"%E2%80", kUnescapeNormal, "\xE2\x80"},
      {"%", kUnescapeNormal, "%"},
      {"%4", kUnescapeNormal, "%4"},
      {"%zz", kUnescapeNormal, "%zz"},
      {"ab%4", kUnescapeNormal, "ab%4"},
      {"a%", kUnescapeNormal, "a%"},
      {"a+b", kUnescapeNormal | kPlusToSpace, "a b"},
      {"a+b", kUnescapeNormal, "a+b"},
      {"a%2Bb", kUnescapeNormal | kPlusToSpace, "a%2Bb"},
      {"a%2Bb", kUnescapeOtherSpecialChars | kPlusToSpace, "a+b"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure, which the compared values alone may not reveal.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(UnescapeUrlComponent(c.input, c.rules), c.expected);
  }
}

TEST(EscapeTest, EscapeThenUnescapeRestoresText) {
  // The round trip holds because the text has no control characters and no never-unescaped code
  // points; those would stay escaped.
  const std::string kText = "key=value & more/stuff?x=\xC3\xA9~";
  EXPECT_EQ(UnescapeUrlComponent(EscapeUrlComponent(kText, false),
                                 kTagRules | kUnescapeNormal),
            kText);
}

TEST(EscapeTest, BinaryUnescapeGivesAnyByte) {
  // The same escapes for NUL, line feed and "/" stay as they are in UnescapeUrlComponent under
  // kUnescapeNormal.
  EXPECT_EQ(UnescapeBinaryUrlComponent("%00%0A%FF%2F"),
            std::string("\0\n\xFF/", 4));
  EXPECT_EQ(UnescapeBinaryUrlComponent("a+b"), "a+b");
  EXPECT_EQ(UnescapeBinaryUrlComponent("a+b", kUnescapeNormal | kPlusToSpace),
            "a b");
  // The "%" leads to the decoding loop, while the case above takes the shortcut for texts without
  // one; both must replace "+".
  EXPECT_EQ(UnescapeBinaryUrlComponent("a+%41", kUnescapeNormal | kPlusToSpace),
            "a A");
  // No "%" here is followed by two hex digits, so the text is copied character by character.
  EXPECT_EQ(UnescapeBinaryUrlComponent("%4%zz%"), "%4%zz%");
}

TEST(EscapeTest, DecodeEscapedBytesRefusesControlBytes) {
  // The old content shows that a refusal empties the output and does not merely leave it alone.
  std::string output = "stale";
  EXPECT_FALSE(DecodeEscapedBytes("ab%01", false, &output));
  EXPECT_EQ(output, "");
  EXPECT_FALSE(DecodeEscapedBytes("a%2Fb", true, &output));
  EXPECT_EQ(output, "");
  // Lower-case hex digits must be recognised as a backslash too.
  EXPECT_FALSE(DecodeEscapedBytes("a%5cb", true, &output));
  EXPECT_TRUE(DecodeEscapedBytes("a%2Fb", false, &output));
  EXPECT_EQ(output, "a/b");
  EXPECT_TRUE(DecodeEscapedBytes("%FF", false, &output));
  EXPECT_EQ(output, "\xFF");
  // "+" is kept, since the decoder runs without kPlusToSpace, while the escaped space is decoded.
  EXPECT_TRUE(DecodeEscapedBytes("a+b%20", false, &output));
  EXPECT_EQ(output, "a+b ");
}

TEST(EscapeTest, ContainsEscapedBytesLooksOnlyAtValidEscapes) {
  Charmap set;
  set.Add(0x41);
  EXPECT_TRUE(ContainsEscapedBytes("x%41", set));
  // The raw "A" does not count, and "%42" stands for another byte.
  EXPECT_FALSE(ContainsEscapedBytes("A%42", set));
  // "%%41" holds an escape at its second character.
  EXPECT_TRUE(ContainsEscapedBytes("%%41", set));
  EXPECT_FALSE(ContainsEscapedBytes("%4", set));
}

TEST(EscapeTest, UnescapeByteAtNeedsTwoHexDigits) {
  EXPECT_EQ(UnescapeByteAt("%41", 0), 0x41);
  EXPECT_EQ(UnescapeByteAt("%fF", 0), 0xFF);
  EXPECT_EQ(UnescapeByteAt("x%41", 1), 0x41);
  // The index must point at the "%" itself; an index beyond the end, as below, is allowed and
  // finds nothing.
  EXPECT_EQ(UnescapeByteAt("%41", 1), std::nullopt);
  EXPECT_EQ(UnescapeByteAt("%4", 0), std::nullopt);
  EXPECT_EQ(UnescapeByteAt("%4g", 0), std::nullopt);
  EXPECT_EQ(UnescapeByteAt("%41", 5), std::nullopt);
  EXPECT_EQ(UnescapeByteAt("", 0), std::nullopt);
}

}  // namespace
}  // namespace base
