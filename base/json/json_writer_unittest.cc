/*
 * Checks the JSON writer end to end by comparing whole output strings, from scalars up to nested
 * containers, together with the escaping function and the string serializer that share its output
 * format. Cases that should succeed mostly go through the `Write` helper, which fails the test
 * when the writer reports an error. Cases that should fail call `JsonWriter::Write` or `WriteJson`
 * directly and look at the result. The expected strings pin exact bytes, so a change in spacing,
 * key order or number format shows up here.
 */
#include "base/json/json_writer.h"

#include <limits>
#include <string>

#include "base/json/json_string_value_serializer.h"
#include "base/json/string_escape.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The output starts as "stale", so a writer that appended instead of replacing would fail the
// comparison in the caller. The expectation is non-fatal: after a failed write the text is still
// returned and compared.
std::string Write(ValueView view, int options = 0) {
  std::string json = "stale";
  EXPECT_TRUE(JsonWriter::Write(view, options, &json));
  return json;
}

// Builds `depth` lists inside one another with an empty list innermost, so 3 gives [[[]]]. The
// loop starts at 1 because the first list already counts as one level; each pass moves the chain
// so far into a new outer list instead of copying it.
Value NestedLists(int depth) {
  Value value(Value::List{});
  for (int i = 1; i < depth; ++i) {
    Value::List outer;
    outer.Append(std::move(value));
    value = Value(std::move(outer));
  }
  return value;
}

TEST(JsonWriterTest, WritesScalars) {
  struct Case {
    Value value;
    int options;
    const char* expected;
  };
  // The rows sit on the edges of number formatting. A whole double keeps ".0" unless the option
  // turns it into an integer, which also drops the sign of -0.0. The integer form ends at the
  // int64 range: 9223372036854774784 is the largest double below 2^63 and -2^63 just fits, but
  // 2^63 itself does not and stays in exponent form. The lowest int is spelled as -2147483647 - 1
  // because 2147483648 is too large for an int literal.
  Case cases[] = {
      {Value(), 0, "null"},
      {Value(true), 0, "true"},
      {Value(false), 0, "false"},
      {Value(-5), 0, "-5"},
      {Value(0), 0, "0"},
      {Value(2147483647), 0, "2147483647"},
      {Value(-2147483647 - 1), 0, "-2147483648"},
      {Value(2.0), 0, "2.0"},
      {Value(2.0), kJsonWriteIntegralDoublesAsIntegers, "2"},
      {Value(0.5), 0, "0.5"},
      {Value(0.5), kJsonWriteIntegralDoublesAsIntegers, "0.5"},
      {Value(-0.5), 0, "-0.5"},
      {Value(1e21), 0, "1e+21"},
      {Value(1e12), 0, "1e+12"},
      {Value(123456789012.0), 0, "123456789012.0"},
      {Value(1e-7), 0, "1e-7"},
      {Value(0.000001), 0, "0.000001"},
      {Value(1e300), kJsonWriteIntegralDoublesAsIntegers, "1e+300"},
      {Value(-0.0), 0, "-0.0"},
      {Value(-0.0), kJsonWriteIntegralDoublesAsIntegers, "0"},
      {Value(9223372036854774784.0), kJsonWriteIntegralDoublesAsIntegers,
       "9223372036854774784"},
      {Value(-9223372036854775808.0), kJsonWriteIntegralDoublesAsIntegers,
       "-9223372036854775808"},
      {Value(9223372036854775808.0), kJsonWriteIntegralDoublesAsIntegers,
       "9.223372036854776e+18"},
      {Value("text"), 0, "\"text\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Write(c.value, c.options), c.expected);
  }
}

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The control character row passes a length of 3, since its leading NUL would otherwise end the
  // literal at once. The last rows fix how many U+FFFD come out: the cut-off E2 82 is one
  // ill-formed sequence and gives one, while ED cannot be followed by A0, so ED A0 80 gives one
  // for each of its three bytes.
  const Case cases[] = {
      {"less-than, U+2028, byte 01", "a<b\xE2\x80\xA8\x01",
       "\"a\\u003Cb\\u2028\\u0001\""},
      {"U+2029", "\xE2\x80\xA9", "\"\\u2029\""},
      {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"other controls", std::string("\x00\x0B\x1F", 3),
       "\"\\u0000\\u000B\\u001F\""},
      {"left alone", "/>&\x7F", "\"/>&\x7F\""},
      {"multibyte kept", "\xC3\xA9\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"lone FF", "\xFF", "\"\xEF\xBF\xBD\""},
      {"truncated sequence", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(Value(c.input)), c.expected);
  }
}

TEST(JsonWriterTest, EscapeReportsInvalidUtf8) {
  std::string out;
  EXPECT_TRUE(EscapeJsonString("ok<", false, &out));
  EXPECT_EQ(out, "ok\\u003C");
  // Existing output must survive, since the function appends. A false result still leaves
  // complete, quoted text with the bad byte replaced.
  out = "prefix:";
  EXPECT_FALSE(EscapeJsonString("\xFF", true, &out));
  EXPECT_EQ(out, "prefix:\"\xEF\xBF\xBD\"");
}

// Bytes compare as unsigned: "B" is 0x42, "a" 0x61, "b" 0x62 and the accented key starts with
// 0xC3. A signed comparison would put that last key first.
TEST(JsonWriterTest, EmitsKeysInByteOrder) {
  Value::Dict dict;
  dict.Set("b", 1);
  dict.Set("\xC3\xA9", 2);
  dict.Set("a", 3);
  dict.Set("B", 4);
  EXPECT_EQ(Write(dict), "{\"B\":4,\"a\":3,\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonWriterTest, EscapesKeys) {
  EXPECT_EQ(Write(Value::Dict().Set("<k>", 1)), "{\"\\u003Ck>\":1}");
}

TEST(JsonWriterTest, BinaryValuesFailUnlessOmitted) {
  Value::List list;
  list.Append(1);
  list.Append(Value(Value::BlobStorage{1, 2}));
  list.Append(2);
  std::string json;
  EXPECT_FALSE(JsonWriter::Write(list, 0, &json));
  // Leaving out the middle element must not leave its comma behind.
  EXPECT_EQ(Write(list, kJsonOmitBinaryValues), "[1,2]");

  // With the first element left out, the separator must depend on what has been written, not on
  // the index, or the result would be "[,1]".
  Value::List only_binary;
  only_binary.Append(Value(Value::BlobStorage{1}));
  only_binary.Append(1);
  EXPECT_EQ(Write(only_binary, kJsonOmitBinaryValues), "[1]");

  Value::Dict dict;
  dict.Set("a", Value::BlobStorage{1});
  dict.Set("b", 1);
  EXPECT_FALSE(JsonWriter::Write(dict, 0, &json));
  EXPECT_EQ(Write(dict, kJsonOmitBinaryValues), "{\"b\":1}");
  EXPECT_EQ(Write(dict, kJsonOmitBinaryValues | kJsonPrettyPrint),
            "{\r\n   \"b\": 1\r\n}\r\n");

  // At the top level only the result changes.
  Value blob(Value::BlobStorage{1});
  EXPECT_FALSE(JsonWriter::Write(blob, 0, &json));
  EXPECT_TRUE(JsonWriter::Write(blob, kJsonOmitBinaryValues, &json));
  EXPECT_EQ(json, "");
}

// The limit must exceed the number of nested containers by one: 199 lists pass under 200, 200
// lists fail, and even a single empty list fails under 1. A bare scalar needs no depth and passes
// under 0.
TEST(JsonWriterTest, LimitsNestingDepth) {
  std::string json;
  EXPECT_TRUE(JsonWriter::Write(NestedLists(199), 0, &json, 200));
  EXPECT_EQ(json, std::string(199, '[') + std::string(199, ']'));
  EXPECT_FALSE(JsonWriter::Write(NestedLists(200), 0, &json, 200));
  EXPECT_FALSE(WriteJson(NestedLists(200)).has_value());
  EXPECT_FALSE(WriteJson(Value::List(), 1).has_value());
  EXPECT_TRUE(WriteJson(Value(1), 0).has_value());

  // The dotted path makes {"a":{"b":1}}, two dictionaries deep, so 3 is enough and 2 is not.
  Value::Dict dict;
  dict.SetByDottedPath("a.b", Value(1));
  EXPECT_TRUE(WriteJson(dict, 3).has_value());
  EXPECT_FALSE(WriteJson(dict, 2).has_value());
}

// The value is a scalar that needs no depth, so the crash can come only from the limit argument
// itself.
TEST(JsonWriterDeathTest, DepthAboveTheSystemLimitCrashes) {
  std::string json;
  EXPECT_CHECK_DEATH(JsonWriter::Write(Value(1), 0, &json, 201));
}

TEST(JsonWriterTest, PrettyPrints) {
  Value::List list;
  list.Append(1);
  list.Append("two");
  Value::Dict inner;
  inner.Set("x", true);
  Value::Dict dict;
  dict.Set("list", std::move(list));
  dict.Set("inner", std::move(inner));
  dict.Set("empty", Value::Dict());
  dict.Set("none", Value::List());
  // Dictionaries take one line per key, with three more spaces per level and CRLF line ends, and
  // an empty one still breaks its line. Lists stay on one line.
  EXPECT_EQ(Write(dict, kJsonPrettyPrint),
            "{\r\n"
            "   \"empty\": {\r\n"
            "   },\r\n"
            "   \"inner\": {\r\n"
            "      \"x\": true\r\n"
            "   },\r\n"
            "   \"list\": [ 1, \"two\" ],\r\n"
            "   \"none\": [  ]\r\n"
            "}\r\n");
  EXPECT_EQ(Write(Value::Dict(), kJsonPrettyPrint), "{\r\n}\r\n");
  EXPECT_EQ(Write(Value::List(), kJsonPrettyPrint), "[  ]\r\n");
  EXPECT_EQ(Write(Value(1), kJsonPrettyPrint), "1\r\n");

  // A list adds no indentation of its own: the key inside the nested dictionary is indented by
  // three spaces, as at the top level.
  Value::List dict_in_list;
  dict_in_list.Append(Value::Dict().Set("k", 1));
  EXPECT_EQ(Write(dict_in_list, kJsonPrettyPrint),
            "[ {\r\n   \"k\": 1\r\n} ]\r\n");
}

TEST(JsonWriterTest, WritesIntoTheOutputAfterEmptyingIt) {
  std::string json(5000, 'x');
  ASSERT_TRUE(JsonWriter::Write(Value(1), 0, &json));
  EXPECT_EQ(json, "1");
  // The one-character result shows that room is reserved up front, however short the text turns
  // out.
  std::string fresh;
  ASSERT_TRUE(JsonWriter::Write(Value(1), 0, &fresh));
  EXPECT_GE(fresh.capacity(), 1024u);
}

// Covers the implicit conversions to a view. The literal matters most: a `const char*` also
// converts to bool, and picking that overload would print "true". An empty blob is still binary,
// so it fails without the omitting option.
TEST(JsonWriterTest, ViewsOfBareScalarsAndContainers) {
  EXPECT_EQ(WriteJson(3), "3");
  EXPECT_EQ(WriteJson(false), "false");
  EXPECT_EQ(WriteJson("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(WriteJson(std::string("s")), "\"s\"");
  EXPECT_EQ(WriteJson(1.5), "1.5");
  EXPECT_EQ(WriteJson(Value::List()), "[]");
  EXPECT_EQ(WriteJson(Value::Dict()), "{}");
  EXPECT_FALSE(WriteJson(Value::BlobStorage{}).has_value());
}

// JSON has no spelling for infinity, so the writer has to report failure.
TEST(JsonWriterTest, NonFiniteDoubleViewFails) {
  std::string json;
  EXPECT_FALSE(
      JsonWriter::Write(std::numeric_limits<double>::infinity(), 0, &json));
}

// The serializer writes to the same string both times, so the second comparison also shows that
// the first result was replaced. Without an output string it returns false.
TEST(JsonStringSerializerTest, SerializesCompactOrPretty) {
  Value::Dict dict = Value::Dict().Set("a", 1);
  std::string json;
  JsonStringSerializer serializer(&json);
  EXPECT_TRUE(serializer.Serialize(dict));
  EXPECT_EQ(json, "{\"a\":1}");
  serializer.set_pretty_print(true);
  EXPECT_TRUE(serializer.Serialize(dict));
  EXPECT_EQ(json, "{\r\n   \"a\": 1\r\n}\r\n");

  JsonStringSerializer without_output(nullptr);
  EXPECT_FALSE(without_output.Serialize(dict));
}

}  // namespace
}  // namespace base
