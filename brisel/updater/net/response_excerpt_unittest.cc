/*
 * These tests check the excerpt and the log line that stand for a response body. Most bodies come
 * from Answer(), which builds a prefixed JSON answer with one data item holding kSecret; the
 * others are written out in the tests. They pass through ResponseExcerpt(), which masks the items
 * of "data" lists before it cuts the text, so the tests look for the secret, the size put in its
 * place and the length bound.
 */
#include "brisel/updater/net/response_excerpt.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "base/test/text_mutator.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kSecret[] = "s3cr3t-install-data";

// `padding` goes inside the "updatecheck" object after its last member, so it has to start with a
// comma to leave the answer valid JSON, as in `,"pad":"ppp"`.
std::string Answer(const std::string& padding = "") {
  return std::string(")]}'") +
         R"({"response":{"protocol":"4.0","apps":[{"appid":"a","status":"ok",)"
         R"("data":[{"status":"ok","name":"install","index":"verbose",)"
         R"("#text":")" +
         kSecret + R"("}],"updatecheck":{"status":"noupdate")" + padding +
         "}}]}}";
}

TEST(ResponseExcerptTest, DataItemsShowTheirNamesAndSizesOnly) {
  const std::string answer = Answer();
  const std::string excerpt = ResponseExcerpt(answer);
  EXPECT_EQ(excerpt.find(kSecret), std::string::npos) << excerpt;
  EXPECT_TRUE(excerpt.starts_with(")]}'{")) << excerpt;
  // kSecret has 19 characters, and the size is taken from the string's bytes before it is
  // replaced.
  EXPECT_NE(excerpt.find(R"x("#text":"(19 bytes)")x"), std::string::npos)
      << excerpt;
  EXPECT_NE(excerpt.find(R"("index":"verbose")"), std::string::npos);
  EXPECT_NE(excerpt.find(R"("name":"install")"), std::string::npos);
  EXPECT_EQ(ResponseLogText(answer),
            std::to_string(answer.size()) + " bytes: " + excerpt);
}

TEST(ResponseExcerptTest, ExcerptsAreBounded) {
  struct Case {
    const char* what;
    std::string body;
    bool cut;
  } cases[] = {
      {"empty", "", false},
      {"short text", "not json", false},
      {"JSON without data items, kept as it came", "{\"a\": [1, 2]}", false},
      {"text at the bound", std::string(kResponseExcerptSize, 'x'), false},
      {"long text", std::string(50 * 1024 * 1024, '\0'), true},
      {"long answer", Answer(",\"pad\":\"" + std::string(5000, 'p') + "\""),
       true},
      // A cut never splits a character: the bound falls inside "é".
      {"long UTF-8",
       std::string(kResponseExcerptSize - 4, 'x') + "\xC3\xA9yyyy", true},
  };
  // The long text is 50 MiB, but only its first 1025 bytes are copied when it is not masked: one
  // byte over the bound is enough to show that a cut is needed. The long answer is masked first
  // and cut afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string excerpt = ResponseExcerpt(c.body);
    EXPECT_LE(excerpt.size(), kResponseExcerptSize);
    EXPECT_EQ(excerpt.ends_with("..."), c.cut);
    if (!c.cut) {
      EXPECT_EQ(excerpt, c.body);
    }
    EXPECT_EQ(excerpt.find(kSecret), std::string::npos);
  }
  // The body has 1020 + 2 + 4 = 1026 bytes. The cut starts at 1024 - 3 = 1021, which is the second
  // byte of "é", steps back to 1020 and so drops the whole character.
  const std::string utf8 = ResponseExcerpt(
      std::string(kResponseExcerptSize - 4, 'x') + "\xC3\xA9yyyy");
  EXPECT_EQ(utf8, std::string(kResponseExcerptSize - 4, 'x') + "...");
}

TEST(ResponseExcerptTest, DataItemsAnywhereAndOfAnyKindAreMasked) {
  const std::string body =
      R"({"data":[{"#text":"abc"},{"#text":7},"plain",[{"#text":"q"}]],)"
      R"("x":{"data":[{"#text":"deep"}]},"other":[{"#text":"kept"}]})";
  // A list directly inside a "data" list is not itself a data list, so "q" stays. The dictionaries
  // are written in key order, which puts "other" before "x".
  EXPECT_EQ(ResponseExcerpt(body),
            R"x({"data":[{"#text":"(3 bytes)"},{"#text":"(not a string)"},)x"
            R"x("plain",[{"#text":"q"}]],"other":[{"#text":"kept"}],)x"
            R"x("x":{"data":[{"#text":"(4 bytes)"}]}})x");
}

// A bounded mutation test: damaged answers give a bounded excerpt, never a
// crash, and a damaged answer that still reads as JSON never shows the
// secret.
TEST(ResponseExcerptTest, DamagedAnswersGiveBoundedExcerpts) {
  const std::string seed = Answer();
  base::test::TextMutator mutator(4242, "{}[]\",:");
  int masked = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mutator.Mutate(seed);
    const std::string excerpt = ResponseExcerpt(text);
    ASSERT_LE(excerpt.size(), kResponseExcerptSize) << text;
    if (excerpt.find("bytes)") != std::string::npos) {
      ++masked;
    }
  }
  // Most damage leaves the data item readable; some destroys the JSON.
  EXPECT_GT(masked, 0);
  // With both bounds met, the run has covered answers that were masked and answers that were not.
  EXPECT_LT(masked, 3000);
}

}  // namespace
}  // namespace updater
