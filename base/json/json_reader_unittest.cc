/*
 * Tests the JSON reader from the outside: each case feeds it text and checks the resulting Value
 * tree, or the error's message, line and column. Parse uses the system's depth limit, while the
 * tests that look at error details call ReadWithError with a limit of 200. Tables of cases cover
 * the grammar; truncated, random and hugely nested input covers robustness. The writer serves as a
 * counterpart, since what it writes must read back as an equal tree, and the last test covers the
 * string deserializer that wraps the reader.
 */
#include "base/json/json_reader.h"

#include <random>
#include <string>
#include <vector>

#include "base/json/json_string_value_serializer.h"
#include "base/json/json_writer.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The options the system passes for stored documents.
constexpr int kStoredDocumentOptions =
    kJsonAllowComments | kJsonAllowHexEscapes | kJsonAllowNewlinesInStrings;

// With no options given the grammar is strict, so a plain call also checks that no leniency is on
// by default.
std::optional<Value> Parse(std::string_view json, int options = 0) {
  return JsonReader::ReadWithDefaultDepth(json, options);
}

// Puts `depth` containers inside one another. A list may stay empty at the centre, but an object's
// member needs a value, so a 1 goes there: depth 2 gives "[[]]" or {"k":{"k":1}}. The scalar adds
// no container level, so both kinds reach the same depth.
std::string Nested(char open, char close, int depth) {
  std::string inner = open == '{' ? "{\"k\":" : std::string(1, open);
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += inner;
  }
  text += open == '{' ? "1" : "";
  for (int i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

// Text without a fraction or exponent becomes an integer if it fits 32 bits and a double
// otherwise; "1.0" and "1e2" are doubles although their values are whole.
TEST(JsonReaderTest, MapsNumbersToIntegersOrDoubles) {
  struct Case {
    const char* json;
    Value expected;
  };
  // The integer range ends at 2147483647 and -2147483648, and one step beyond either end gives a
  // double. The minimum is spelled -2147483647 - 1 because the literal 2147483648 does not fit an
  // int. Underflow is no error: "1e-400" reads as zero.
  Case cases[] = {
      {"0", Value(0)},
      {"-0", Value(0)},
      {"2147483647", Value(2147483647)},
      {"2147483648", Value(2147483648.0)},
      {"-2147483648", Value(-2147483647 - 1)},
      {"-2147483649", Value(-2147483649.0)},
      {"1.0", Value(1.0)},
      {"-0.0", Value(-0.0)},
      {"1e2", Value(100.0)},
      {"1E+2", Value(100.0)},
      {"25e-1", Value(2.5)},
      {"0.1", Value(0.1)},
      {"9223372036854775807", Value(9223372036854775807.0)},
      {"-9223372036854775808", Value(-9223372036854775808.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"4.9e-324", Value(4.9e-324)},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(-0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::optional<Value> value = Parse(c.json);
    ASSERT_TRUE(value.has_value());
    // Checked apart from the value, so that an integer in place of a double is reported as a type
    // mismatch.
    EXPECT_EQ(value->type(), c.expected.type());
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(JsonReaderTest, RejectsMalformedAndUnrepresentableNumbers) {
  // A 1 with 400 zeros overflows a double without any exponent, since the largest finite one is
  // about 1.8e308. The array below holds a pointer into this string, which therefore has to
  // outlive the loop.
  const std::string kHuge = "1" + std::string(400, '0');
  const char* cases[] = {
      "01",
      "-01",
      "-",
      "1.",
      ".5",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "Infinity",
      "-Infinity",
      "NaN",
      "1.e5",
      "--1",
      "1e400",
      "-1e400",
      "1e99999999999999999999",
      kHuge.c_str(),
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    JsonReader::Result result = JsonReader::ReadWithError(json, 0, 200);
    ASSERT_FALSE(result.has_value());
    // No case contains a line break, so the line must be 1; the column differs by case and only
    // its lower bound is checked.
    EXPECT_EQ(result.error().line, 1);
    EXPECT_GE(result.error().column, 1);
  }
  // An overflowing number is reported where it starts, here just after the "[".
  EXPECT_EQ(JsonReader::ReadWithError("[1e400]", 0, 200).error().message,
            "number out of range at line 1 column 2");
}

// A document need not be a container: a lone scalar, even with white space around it, is complete.
TEST(JsonReaderTest, ReadsBareScalarsAndContainers) {
  EXPECT_EQ(Parse("5"), Value(5));
  EXPECT_EQ(Parse(" \"s\" "), Value("s"));
  EXPECT_EQ(Parse("true"), Value(true));
  EXPECT_EQ(Parse("false"), Value(false));
  EXPECT_EQ(Parse("null"), Value());
  EXPECT_EQ(Parse("[]"), Value(Value::List()));
  EXPECT_EQ(Parse("{}"), Value(Value::Dict()));
  std::optional<Value> value =
      Parse("{\"b\": [1, 2.5, \"x\", null, {}], \"a\": {\"c\": false}}");
  ASSERT_TRUE(value.has_value());
  const Value::Dict& dict = value->GetDict();
  // ASSERT stops the test here, because the next lines dereference this pointer.
  ASSERT_NE(dict.FindList("b"), nullptr);
  EXPECT_EQ(dict.FindList("b")->size(), 5u);
  EXPECT_EQ((*dict.FindList("b"))[1], Value(2.5));
  EXPECT_EQ(dict.FindByDottedPath("a.c")->GetBool(), false);
}

// Runs each case strictly, with every single option that is not its own, with all options
// together, and with its own option alone. This catches options that overlap, as well as one that
// works only in company of another.
TEST(JsonReaderTest, EachLeniencyOptionWidensOnlyItsOwnCase) {
  struct Case {
    const char* name;
    std::string json;
    int option;  // the option that accepts it; 0 when none does
    // Left empty where only acceptance is checked.
    std::optional<std::string> string_result;
  };
  // The number of U+FFFD depends on the bad bytes: E2 82 is a valid start cut short and gives one,
  // while ED A0 80 gives three, because A0 may not follow ED and each byte is replaced separately.
  // The NUL case passes its length, 5, as the string would otherwise end at the NUL. The literal
  // before "A" is split because the hex escape would otherwise take in the A as another digit.
  const Case cases[] = {
      {"trailing comma in list", "[1,]", kJsonAllowTrailingCommas, {}},
      {"trailing comma in object",
       "{\"a\":1 , }",
       kJsonAllowTrailingCommas,
       {}},
      {"line comment", "[1, // c\n 2]", kJsonAllowComments, {}},
      {"block comment", "/* a */ [1] /* b */", kJsonAllowComments, {}},
      {"comment at the end", "[1] // c", kJsonAllowComments, {}},
      {"vertical tab escape", "\"a\\vb\"", kJsonAllowVerticalTabEscape, "a\vb"},
      {"hex escape", "\"\\x41\"", kJsonAllowHexEscapes, "A"},
      {"hex escape above ASCII", "\"\\xE9\"", kJsonAllowHexEscapes, "\xC3\xA9"},
      {"raw line feed", "\"a\nb\"", kJsonAllowNewlinesInStrings, "a\nb"},
      {"raw carriage return", "\"a\rb\"", kJsonAllowNewlinesInStrings, "a\rb"},
      {"invalid UTF-8", "\"a\xFF\"", kJsonReplaceInvalidCharacters,
       "a\xEF\xBF\xBD"},
      {"truncated UTF-8", "\"\xE2\x82\"", kJsonReplaceInvalidCharacters,
       "\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", kJsonReplaceInvalidCharacters,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone high surrogate", "\"\\uD800\"", kJsonReplaceInvalidCharacters,
       "\xEF\xBF\xBD"},
      {"lone low surrogate", "\"\\uDC00x\"", kJsonReplaceInvalidCharacters,
       "\xEF\xBF\xBDx"},
      {"high surrogate then a letter", "\"\\uD800\\u0041\"",
       kJsonReplaceInvalidCharacters,
       "\xEF\xBF\xBD"
       "A"},
      {"raw tab", "\"a\tb\"", 0, {}},
      {"raw NUL", std::string("\"a\0b\"", 5), 0, {}},
      {"one hex digit", "\"\\x4\"", 0, {}},
      {"unknown escape", "\"\\q\"", 0, {}},
      {"single quotes", "'a'", 0, {}},
      {"double comma", "[1,,2]", 0, {}},
      {"comma only", "[,]", 0, {}},
  };
  const int kAllOptions = kJsonAllowTrailingCommas |
                          kJsonReplaceInvalidCharacters | kJsonAllowComments |
                          kJsonAllowVerticalTabEscape | kJsonAllowHexEscapes |
                          kJsonAllowNewlinesInStrings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(c.json, 0).has_value());
    // Every other option alone leaves it rejected.
    for (int bit = 1; bit <= 32; bit <<= 1) {
      // For a case with option 0 nothing is skipped, so all six bits are tried.
      if (bit != c.option) {
        EXPECT_FALSE(Parse(c.json, bit).has_value()) << "option " << bit;
      }
    }
    std::optional<Value> lenient = Parse(c.json, kAllOptions);
    // Turning everything on must not make options cancel each other, nor let in a case that no
    // option accepts.
    EXPECT_EQ(lenient.has_value(), c.option != 0);
    if (c.option == 0) {
      continue;
    }
    std::optional<Value> value = Parse(c.json, c.option);
    ASSERT_TRUE(value.has_value());
    if (c.string_result) {
      EXPECT_EQ(*value, Value(*c.string_result));
    }
  }
}

// Tests the combination: comments, "\x" escapes and raw line feeds pass, yet trailing commas and
// raw tabs still fail.
TEST(JsonReaderTest, StoredDocumentOptions) {
  EXPECT_TRUE(Parse("{\"a\": 1 /* c */}", kStoredDocumentOptions));
  EXPECT_EQ(Parse("\"\\x41\"", kStoredDocumentOptions), Value("A"));
  EXPECT_EQ(Parse("\"a\nb\"", kStoredDocumentOptions), Value("a\nb"));
  EXPECT_FALSE(Parse("[1,]", kStoredDocumentOptions));
  EXPECT_FALSE(Parse("\"a\tb\"", kStoredDocumentOptions));
}

TEST(JsonReaderTest, DecodesStandardEscapes) {
  // Raw string literals leave the backslashes in place for the reader to decode.
  EXPECT_EQ(Parse(R"("\"\\\/\b\f\n\r\t")"), Value("\"\\/\b\f\n\r\t"));
  EXPECT_EQ(Parse(R"("\u0041\u00e9\u20AC")"), Value("A\xC3\xA9\xE2\x82\xAC"));
  // The two halves join into one code point: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which takes
  // four bytes in UTF-8.
  EXPECT_EQ(Parse(R"("\uD83D\uDE00")"), Value("\xF0\x9F\x98\x80"));
  EXPECT_EQ(Parse(R"("a\u0000b")"), Value(std::string("a\0b", 3)));
  EXPECT_EQ(Parse("\"\xC3\xA9\xF0\x9F\x98\x80\""),
            Value("\xC3\xA9\xF0\x9F\x98\x80"));
  // Non-characters are well-formed UTF-8.
  EXPECT_EQ(Parse("\"\xEF\xBF\xBE\""), Value("\xEF\xBF\xBE"));
  EXPECT_FALSE(Parse(R"("\u12")"));
  EXPECT_FALSE(Parse(R"("\u12G4")"));
  // A high surrogate cannot pair with another high one; with replacement each becomes its own
  // U+FFFD.
  EXPECT_FALSE(Parse(R"("\uD800\uD800")"));
  EXPECT_EQ(Parse(R"("\uD800\uD800")", kJsonReplaceInvalidCharacters),
            Value("\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(JsonReaderTest, DecodesEscapesInKeys) {
  std::optional<Value> value = Parse(R"({"a\u0062": 1, "\u003C": 2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->GetDict().FindInt("ab"), 1);
  EXPECT_EQ(value->GetDict().FindInt("<"), 2);
}

// The mark is skipped only at the very start. After the value it is stray data, and alone it
// leaves an empty document, which is an error.
TEST(JsonReaderTest, SkipsALeadingByteOrderMark) {
  EXPECT_EQ(Parse("\xEF\xBB\xBF[1]"), Parse("[1]"));
  EXPECT_FALSE(Parse("[1]\xEF\xBB\xBF"));
  EXPECT_FALSE(Parse("\xEF\xBB\xBF"));
}

// The container that would reach the limit is refused: with 200, 199 levels pass and the 200th
// fails.
TEST(JsonReaderTest, LimitsNesting) {
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    EXPECT_TRUE(Parse(Nested(open, close, 199)).has_value());
    JsonReader::Result result =
        JsonReader::ReadWithError(Nested(open, close, 200), 0, 200);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().message.find("recursion limit exceeded"),
              std::string::npos);
    EXPECT_EQ(result.error().line, 1);
  }
  // The same rule in small: two lists need a limit of 3, a scalar gets by with 1, and with 1 even
  // an empty list fails.
  EXPECT_FALSE(JsonReader::Read("[[1]]", 0, 2).has_value());
  EXPECT_TRUE(JsonReader::Read("[[1]]", 0, 3).has_value());
  EXPECT_TRUE(JsonReader::Read("1", 0, 1).has_value());
  EXPECT_FALSE(JsonReader::Read("[]", 0, 1).has_value());
}

TEST(JsonReaderTest, SurvivesVeryDeepAndUnclosedNesting) {
  // Far beyond the limit, closed and unclosed; neither may exhaust the stack.
  std::string deep(1000000, '[');
  EXPECT_FALSE(Parse(deep).has_value());
  EXPECT_FALSE(Parse(deep + std::string(1000000, ']')).has_value());
  // Objects nest through member values instead of elements, so they get a run of their own.
  std::string objects;
  for (int i = 0; i < 100000; ++i) {
    objects += "{\"a\":";
  }
  EXPECT_FALSE(Parse(objects).has_value());
}

// The size of 2 shows that the earlier "a" is replaced, not kept beside the later one. The
// replacement may have another type, as the second document goes from dictionary to list to
// string.
TEST(JsonReaderTest, LaterDuplicateMembersWin) {
  std::optional<Value> value = Parse(R"({"a": 1, "b": 0, "a": 2})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->GetDict().size(), 2u);
  EXPECT_EQ(value->GetDict().FindInt("a"), 2);
  value = Parse(R"({"a": {"x": 1}, "a": [3], "a": "last"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->GetDict().FindString("a"), "last");
}

// Feeds the keys from k49999 down to k0 and expects them back in byte order, which is textual:
// "k10" comes before "k9".
TEST(JsonReaderTest, LargeObjectsInReverseOrderAreSortedAndComplete) {
  constexpr int kCount = 50000;
  std::string json = "{";
  for (int i = kCount - 1; i >= 0; --i) {
    json += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
    // `i` is 0 only for the last member, which closes the object instead of adding a comma.
    json += i ? "," : "}";
  }
  std::optional<Value> value = Parse(json);
  ASSERT_TRUE(value);
  const Value::Dict& dict = value->GetDict();
  ASSERT_EQ(dict.size(), static_cast<size_t>(kCount));
  std::string previous;
  bool first = true;
  for (auto [key, member] : dict) {
    if (!first) {
      // The comparison is strict, so a repeated key fails as well as a misplaced one.
      EXPECT_LT(previous, key);
    }
    first = false;
    previous = key;
  }
  EXPECT_EQ(dict.FindInt("k12345"), 12345);
  EXPECT_EQ(dict.FindInt("k0"), 0);
}

TEST(JsonReaderTest, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string json;
    int line;
    int column;
    const char* message_start;
  };
  // Errors about a token point at its start: the comma in "[1,]", the opening quote of an
  // unterminated string, the "/" of an open comment. Input that ends too early is reported one
  // past its last character, so "[1" gives column 3.
  const Case cases[] = {
      {"[1,]", 1, 3, "trailing comma not allowed"},
      {"{\n  \"a\": tru\n}", 2, 8, "unexpected token"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", 3, 3, "expected ',' or '}'"},
      {"[1 2]", 1, 4, "expected ',' or ']'"},
      {"[\n\n   \"abc", 3, 4, "unterminated string"},
      {"", 1, 1, "unexpected end of input"},
      {"   ", 1, 4, "unexpected end of input"},
      {"[1", 1, 3, "unexpected end of input"},
      {"{\"a\"", 1, 5, "unexpected end of input"},
      {"{\"a\" 1}", 1, 6, "expected ':'"},
      {"{1:2}", 1, 2, "expected a member name"},
      {"1 2", 1, 3, "unexpected data after the value"},
      {"\"\\uD800\"", 1, 2, "unpaired surrogate"},
      {"\"ab\xFF\"", 1, 4, "invalid UTF-8"},
      {"\"a\tb\"", 1, 3, "invalid control character"},
      {"// c\n1", 1, 1, "unexpected character"},
      {"[1] /* open", 1, 5, "unterminated comment"},
      {"\xFF", 1, 1, "unexpected character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Only the open comment needs comments allowed, while the "// c" case relies on them being
    // off. The string_view makes this a comparison of text, not of pointers.
    int options = c.message_start == std::string_view("unterminated comment")
                      ? kJsonAllowComments
                      : 0;
    JsonReader::Result result = JsonReader::ReadWithError(c.json, options, 200);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(result.error().message.rfind(c.message_start, 0), 0u)
        << result.error().message;
    EXPECT_NE(
        result.error().message.find(" at line " + std::to_string(c.line) +
                                    " column " + std::to_string(c.column)),
        std::string::npos);
  }
}

// Cuts the document at each length short of the whole, so that input ends inside tokens, escapes
// and containers. The root object closes with the last byte, so no prefix is complete.
TEST(JsonReaderTest, EveryTruncationOfADocumentFailsCleanly) {
  const std::string json =
      "{\"response\":{\"protocol\":\"3.1\",\"app\":[{\"appid\":\"{8A69}\","
      "\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\",\"urls\":{\"url\":"
      "[{\"codebase\":\"https://a.example/\"}]},\"manifest\":{\"version\":"
      "\"1.2.3.4\",\"packages\":{\"package\":[{\"name\":\"p.exe\",\"size\":"
      "123456,\"hash_sha256\":\"ab\\u00e9\",\"fp\":-1.5e3}]}}}}],"
      "\"daystart\":{\"elapsed_days\":6000,\"x\":[true,false,null]}}}";
  ASSERT_TRUE(Parse(json).has_value());
  for (size_t length = 0; length < json.size(); ++length) {
    JsonReader::Result result =
        JsonReader::ReadWithError(json.substr(0, length), 0, 200);
    ASSERT_FALSE(result.has_value()) << length;
    EXPECT_EQ(result.error().line, 1);
    EXPECT_GE(result.error().column, 1);
    // An error may point at most one past the end; for empty input that leaves only column 1.
    EXPECT_LE(result.error().column, static_cast<int>(length) + 1);
  }
}

// Even rounds string together up to 39 random characters; odd rounds make one to four edits in a
// valid document, so that much of its structure survives and the parser gets further in.
TEST(JsonReaderTest, RandomBytesAndMutationsNeverCrash) {
  const std::string seed_document =
      "{\"a\":[1,2.5e-3,\"x\\u00e9\\n\",true,null,{\"b\":{}}],\"c\":-7}";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(20240611);
  const char kAlphabet[] =
      "{}[]\",:\\/*-+.0123456789eEtrufalsn \n\t\x01\x80\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2) {
      text = seed_document;
      int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        // The position may equal the size, which is valid for an insertion at the end but not for
        // erasing or replacing, hence the checks in those cases.
        size_t at = random() % (text.size() + 1);
        // The 1 taken off leaves out the literal's closing NUL.
        char c = kAlphabet[random() % (sizeof(kAlphabet) - 1)];
        switch (random() % 3) {
          case 0:
            text.insert(text.begin() + at, c);
            break;
          case 1:
            if (at < text.size()) {
              text.erase(at, 1);
            }
            break;
          default:
            if (at < text.size()) {
              text[at] = c;
            }
            break;
        }
      }
    } else {
      size_t length = random() % 40;
      for (size_t i = 0; i < length; ++i) {
        text.push_back(kAlphabet[random() % (sizeof(kAlphabet) - 1)]);
      }
    }
    // 0x3F sets all six reader options.
    for (int options : {0, 0x3F}) {
      JsonReader::Result result = JsonReader::ReadWithError(text, options, 200);
      if (!result.has_value()) {
        ASSERT_GE(result.error().line, 1) << text;
        ASSERT_GE(result.error().column, 1) << text;
        ASSERT_FALSE(result.error().message.empty());
      } else {
        // What parses writes back to text that parses to the same tree.
        std::optional<std::string> written = WriteJson(result.value());
        ASSERT_TRUE(written.has_value()) << text;
        // Read back strictly even if the input needed options, because the writer's output has to
        // be strict JSON.
        EXPECT_EQ(Parse(*written), result.value()) << text;
      }
    }
  }
}

TEST(JsonReaderTest, WrittenDocumentsReadBackEqual) {
  Value::Dict dict;
  dict.Set("text", "<tag> \xE2\x80\xA8 \"q\" \\ \x01");
  dict.Set("int", -12);
  dict.Set("double", 0.1);
  dict.Set("big", 1e300);
  Value::List list;
  list.Append(true);
  list.Append(Value());
  list.Append(Value::Dict());
  dict.Set("list", std::move(list));
  // The cast gives both items the type int; the list's type could not be deduced from an int and
  // an enum.
  for (int options : {0, static_cast<int>(kJsonPrettyPrint)}) {
    std::string json;
    ASSERT_TRUE(JsonWriter::Write(dict, options, &json));
    std::optional<Value> read = Parse(json);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetDict(), dict);
  }
}

// Valid JSON of another type and malformed text give the same empty result.
TEST(JsonReaderTest, ReadDictWantsADictionary) {
  EXPECT_FALSE(JsonReader::ReadDict("[1]", 0, 200).has_value());
  EXPECT_FALSE(JsonReader::ReadDict("{", 0, 200).has_value());
  std::optional<Value::Dict> dict = JsonReader::ReadDict("{\"a\":1}", 0, 200);
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->FindInt("a"), 1);
}

TEST(JsonStringDeserializerTest, ReportsParseErrorsWithCodeOne) {
  // Starts at a value other than the error code, so the check below shows that it was written.
  int code = -5;
  std::string message;
  JsonStringDeserializer bad("[1,]");
  EXPECT_EQ(bad.Deserialize(&code, &message), nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(message, "trailing comma not allowed at line 1 column 3");
  // Both outputs may be null, and a second call on the same object parses the text again.
  EXPECT_EQ(bad.Deserialize(nullptr, nullptr), nullptr);

  JsonStringDeserializer lenient("[1,]", kJsonAllowTrailingCommas);
  std::unique_ptr<Value> value = lenient.Deserialize(&code, &message);
  ASSERT_NE(value, nullptr);
  // The trailing comma adds no element.
  EXPECT_EQ(value->GetList().size(), 1u);
}

}  // namespace
}  // namespace base
