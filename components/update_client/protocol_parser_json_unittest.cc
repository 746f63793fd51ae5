/*
 * Feeds literal, generated and damaged protocol "4.0" answers to ProtocolParserJson and checks
 * what a parse leaves behind: the verdict of Parse, the text in errors() and the structures in
 * results(). Small builders put an application fragment into the prefix and the response envelope,
 * so a table row holds little beyond the part under test. Message texts are compared in full, so
 * rewording one in the parser means changing the tables here. The one complete answer also serves
 * the factory test and is the starting text for the random damage.
 */
#include "components/update_client/protocol_parser_json.h"

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "components/update_client/protocol_handler.h"
#include "components/update_client/protocol_serializer.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

constexpr char kPrefix[] = ")]}'";

// Pastes `apps` between the brackets without escaping, so it must be valid JSON for a list body:
// values joined by commas, or "" for an empty list.
std::string Wrap(const std::string& apps) {
  return std::string(kPrefix) +
         "{\"response\":{\"protocol\":\"4.0\",\"apps\":[" + apps + "]}}";
}

// An application offered version 2.0 with one pipeline of one operation
// whose fields are `operation` (the JSON members, without braces).
std::string OkApp(const std::string& id, const std::string& operation) {
  // The closing run "}]}]}}" ends, in turn, the operation, its list, the pipeline, the pipeline
  // list, the update check and the application. A level added above needs its bracket here.
  return std::string("{\"appid\":\"") + id +
         "\",\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\","
         "\"nextversion\":\"2.0\",\"pipelines\":[{\"pipeline_id\":\"p\","
         "\"operations\":[{" +
         operation + "}]}]}}";
}

// In the raw string R"( opens the literal, and the ")" after it already belongs to the prefix. The
// text must not contain a ")" directly followed by a double quote, which would end it. The three
// applications cover an offered update, no update and an unknown application. Members of the wrong
// type are mixed in, such as the 7 in "data" and the number under "_n".
constexpr char kFullResponse[] = R"()]}'{"response":{
  "protocol":"4.0",
  "daystart":{"elapsed_days":6500},
  "apps":[
    {"appid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","status":"ok",
     "cohort":"1:2:","cohortname":"Stable","cohorthint":"",
     "data":[{"index":"verboselogging","#text":"{\"x\":1}"},7,{"index":3}],
     "updatecheck":{"status":"ok","nextversion":"1.2.3.4",
       "_flavor":"beta","_n":5,"_":"underscore","plain":"x",
       "pipelines":[
         {"pipeline_id":"puff","operations":[
           {"type":"download","size":1234.9,
            "out":{"sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
            "urls":[{"url":"https://dl.example.com/a.puff"},
                    {"url":"http://dl2.example.com/a.puff"}]},
           {"type":"puff",
            "in":{"sha256":"aa"},"previous":{"sha256":"bb"},
            "out":{"sha256":"cc"}},
           {"type":"run","path":"setup.exe","arguments":"--quiet"}]},
         {"pipeline_id":"full","operations":[{"type":"crx3"}]}]}},
    {"appid":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","status":"ok",
     "updatecheck":{"status":"noupdate"}},
    {"appid":"cccccccccccccccccccccccccccccccc",
     "status":"error-unknownApplication"}]}})";

TEST(ProtocolParserJsonTest, FullResponse) {
  ProtocolParserJson parser;
  ASSERT_TRUE(parser.Parse(kFullResponse)) << parser.errors();
  // The wrongly typed members are skipped without a message, unlike the faults in
  // BadApplicationsAreLeftOut, which cost the whole application.
  EXPECT_EQ(parser.errors(), "");
  const ProtocolResults& results = parser.results();
  EXPECT_EQ(results.daystart_elapsed_days, 6500);
  ASSERT_EQ(results.list.size(), 3u);

  const ProtocolResult& first = results.list[0];
  EXPECT_EQ(first.app_id, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(first.status, "ok");
  EXPECT_EQ(first.cohort, "1:2:");
  EXPECT_EQ(first.cohort_name, "Stable");
  EXPECT_EQ(first.cohort_hint, "");
  // Three entries go in and two come out: the 7 is dropped for not being a dictionary, while
  // {"index":3} keeps its place with both texts empty, because a number is not read as an index.
  ASSERT_EQ(first.data.size(), 2u);
  EXPECT_EQ(first.data[0].install_data_index, "verboselogging");
  EXPECT_EQ(first.data[0].text, "{\"x\":1}");
  EXPECT_EQ(first.data[1].install_data_index, "");
  EXPECT_EQ(first.data[1].text, "");
  // String members of "updatecheck" are collected if their names start with "_": "_n" is a number,
  // "plain" lacks the underscore, and a bare "_" is enough of a name.
  EXPECT_EQ(first.custom_attributes,
            (std::map<std::string, std::string>{{"_", "underscore"},
                                                {"_flavor", "beta"}}));
  EXPECT_EQ(first.next_version.GetString(), "1.2.3.4");
  ASSERT_EQ(first.pipelines.size(), 2u);
  EXPECT_EQ(first.pipelines[0].pipeline_id, "puff");
  ASSERT_EQ(first.pipelines[0].operations.size(), 3u);
  const ProtocolOperation& download = first.pipelines[0].operations[0];
  EXPECT_EQ(download.type, "download");
  // The fraction of 1234.9 is cut off, not rounded.
  EXPECT_EQ(download.size, 1234);
  EXPECT_EQ(download.sha256_out,
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_EQ(download.urls.size(), 2u);
  EXPECT_EQ(download.urls[0].UrlSpec(), "https://dl.example.com/a.puff");
  EXPECT_EQ(download.urls[1].UrlSpec(), "http://dl2.example.com/a.puff");
  const ProtocolOperation& puff = first.pipelines[0].operations[1];
  EXPECT_EQ(puff.sha256_in, "aa");
  EXPECT_EQ(puff.sha256_previous, "bb");
  EXPECT_EQ(puff.sha256_out, "cc");
  EXPECT_EQ(puff.size, 0);
  const ProtocolOperation& run = first.pipelines[0].operations[2];
  EXPECT_EQ(run.path, "setup.exe");
  EXPECT_EQ(run.arguments, "--quiet");
  EXPECT_EQ(first.pipelines[1].pipeline_id, "full");
  EXPECT_EQ(first.pipelines[1].operations[0].type, "crx3");

  const ProtocolResult& second = results.list[1];
  // The application's own status was "ok"; the status inside "updatecheck" replaces it in the
  // result.
  EXPECT_EQ(second.status, "noupdate");
  EXPECT_FALSE(second.next_version.IsValid());
  // A cohort missing from the answer stays unset, which a caller can tell apart from an empty
  // text.
  EXPECT_FALSE(second.cohort.has_value());

  const ProtocolResult& third = results.list[2];
  // A status other than "ok" is handed on as it is, and no "updatecheck" is then required.
  EXPECT_EQ(third.status, "error-unknownApplication");
  EXPECT_TRUE(third.pipelines.empty());
}

// Answers that are refused as a whole.
TEST(ProtocolParserJsonTest, RefusedAnswers) {
  struct Case {
    std::string response;
    const char* error;
  };
  // The rows follow the order of the checks: empty input, prefix, JSON, "response", protocol. A
  // bare prefix leaves no JSON to read, and ")]}'[]" holds valid JSON but gets the read error
  // because the top level must be a dictionary. The protocol is compared as text, so "4.00" fails
  // although it equals 4.0 as a number.
  const std::vector<Case> cases = {
      {"", "Empty JSON."},
      {")]}", "Missing secure JSON prefix."},
      {"{\"response\":{\"protocol\":\"4.0\"}}", "Missing secure JSON prefix."},
      {")]}\"{\"response\":{\"protocol\":\"4.0\"}}",
       "Missing secure JSON prefix."},
      {")]}'", "JSON read error."},
      {")]}'[]", "JSON read error."},
      {")]}'{\"response\":", "JSON read error."},
      {")]}' {\"response\":{\"protocol\":\"4.0\"},}", "JSON read error."},
      {")]}'{}",
       "Missing 'response' element or 'response' is not a "
       "dictionary."},
      {")]}'{\"response\":[]}",
       "Missing 'response' element or 'response' is not a dictionary."},
      {")]}'{\"response\":{}}", "Missing/non-string protocol."},
      {")]}'{\"response\":{\"protocol\":4.0}}", "Missing/non-string protocol."},
      {")]}'{\"response\":{\"protocol\":\"4.00\"}}",
       "Incorrect protocol. (expected '4.0', found '4.00')"},
      {")]}'{\"response\":{\"protocol\":\"3.1\",\"apps\":[]}}",
       "Incorrect protocol. (expected '4.0', found '3.1')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    ProtocolParserJson parser;
    EXPECT_FALSE(parser.Parse(c.response));
    EXPECT_EQ(parser.errors(), c.error);
    EXPECT_TRUE(parser.results().list.empty());
    // -1 means that no usable day count was read.
    EXPECT_EQ(parser.results().daystart_elapsed_days, -1);
  }
}

TEST(ProtocolParserJsonTest, NestingBeyondTheLimitIsAReadError) {
  // The 200 lists are closed in full below, so the text is well formed and its depth alone gets it
  // refused.
  std::string deep =
      std::string(kPrefix) + "{\"response\":{\"protocol\":\"4.0\",\"x\":";
  for (int i = 0; i < 200; ++i) {
    deep += "[";
  }
  deep += std::string(200, ']') + "}}";
  ProtocolParserJson parser;
  EXPECT_FALSE(parser.Parse(deep));
  EXPECT_EQ(parser.errors(), "JSON read error.");
}

// Wrong types in these optional parts are forgiven: a dictionary under "apps" counts as no
// applications, and a day count of 6000.5 or "6000" leaves -1. Unlike an operation's size, a
// fractional day count is not cut to a whole number.
TEST(ProtocolParserJsonTest, MinimalAnswerHasNoResults) {
  for (
      const char* response :
      {")]}'{\"response\":{\"protocol\":\"4.0\"}}",
       ")]}'{\"response\":{\"protocol\":\"4.0\",\"apps\":{}}}",
       ")]}'{\"response\":{\"protocol\":\"4.0\",\"daystart\":{\"elapsed_days\":"
       "6000.5}}}",
       ")]}'{\"response\":{\"protocol\":\"4.0\",\"daystart\":{\"elapsed_days\":"
       "\"6000\"}}}"}) {
    SCOPED_TRACE(response);
    ProtocolParserJson parser;
    EXPECT_TRUE(parser.Parse(response));
    EXPECT_EQ(parser.errors(), "");
    EXPECT_TRUE(parser.results().list.empty());
    EXPECT_EQ(parser.results().daystart_elapsed_days, -1);
  }
}

// Applications that are left out, each with its message; the answer as a
// whole still stands.
TEST(ProtocolParserJsonTest, BadApplicationsAreLeftOut) {
  struct Case {
    std::string app;
    const char* error;
  };
  const std::string kHash = std::string(64, 'a');
  // A single fault of these kinds removes the whole application: a good url before a malformed one
  // does not rescue it. The two "Missing status" rows differ in place, one lacking the
  // application's status and one the update check's.
  const std::vector<Case> cases = {
      {"7", "'app' is not a dictionary."},
      {"{\"status\":\"ok\"}", "Missing appid"},
      {"{\"appid\":5,\"status\":\"ok\"}", "Missing appid"},
      {"{\"appid\":\"a\"}", "Missing status"},
      {"{\"appid\":\"a\",\"status\":\"ok\"}",
       "'updatecheck' node is missing or not a dictionary."},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":[]}",
       "'updatecheck' node is missing or not a dictionary."},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{}}",
       "Missing status"},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\"}"
       "}",
       "Missing nextversion"},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\","
       "\"nextversion\":\"1.2a.3\"}}",
       "Invalid version: '1.2a.3'."},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\","
       "\"nextversion\":\"\"}}",
       "Invalid version: ''."},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\","
       "\"nextversion\":\"2.0\",\"pipelines\":[3]}}",
       "'pipeline' contains a non-dictionary."},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{\"status\":\"ok\","
       "\"nextversion\":\"2.0\",\"pipelines\":[{\"operations\":[\"x\"]}]}}",
       "'operation' contains a non-dictionary."},
      {OkApp("a", "\"size\":1"), "Missing type"},
      {OkApp("a", "\"type\":7"), "Missing type"},
      {OkApp("a", "\"type\":\"download\",\"urls\":[\"https://x/\"]"),
       "url node is not a dict"},
      {OkApp("a", "\"type\":\"download\",\"urls\":[{\"href\":\"https://x/\"}]"),
       "Missing url"},
      {OkApp("a",
             "\"type\":\"download\",\"urls\":[{\"url\":\"https://ok/\"},"
             "{\"url\":\"not a url\"}]"),
       "operation contains a malformed url"},
      {OkApp("a", "\"type\":\"download\",\"urls\":[{\"url\":\"http://[::1\"}]"),
       "operation contains a malformed url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    ProtocolParserJson parser;
    const std::string good = OkApp("good", "\"type\":\"crx3\"");
    // The faulty application comes first, so finding "good" afterwards shows that the parser went
    // on to the next entry.
    ASSERT_TRUE(parser.Parse(Wrap(c.app + "," + good)));
    EXPECT_EQ(parser.errors(), c.error);
    ASSERT_EQ(parser.results().list.size(), 1u);
    EXPECT_EQ(parser.results().list[0].app_id, "good");
  }
}

// The messages keep the order of the applications. The same parser object is then used again,
// since Parse must clear what an earlier call left.
TEST(ProtocolParserJsonTest, TwoBadApplicationsJoinTheirMessagesWithCrLf) {
  ProtocolParserJson parser;
  ASSERT_TRUE(parser.Parse(Wrap("1,{\"appid\":\"a\",\"status\":\"ok\"}")));
  EXPECT_EQ(parser.errors(),
            "'app' is not a dictionary.\r\n'updatecheck' node is missing or "
            "not a dictionary.");
  // A new parse starts with no errors.
  ASSERT_TRUE(parser.Parse(Wrap("")));
  EXPECT_EQ(parser.errors(), "");
}

TEST(ProtocolParserJsonTest, OperationSizes) {
  struct Case {
    const char* size;
    int64_t expected;
  };
  // Sizes from 0 to 2^53 - 1 are kept, with fractions cut; the other values here become 0 and the
  // application stays. From 2^53 on, a double no longer holds each whole number: 9007199254740993
  // would be read as 9007199254740992, and both give 0.
  const std::vector<Case> cases = {
      {"0", 0},
      {"1234.9", 1234},
      {"-1", 0},
      {"-0.5", 0},
      {"1e20", 0},
      {"9007199254740991", 9007199254740991},
      {"9007199254740992", 0},
      {"9007199254740993", 0},
      {"\"12\"", 0},
      {"null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ProtocolParserJson parser;
    ASSERT_TRUE(parser.Parse(Wrap(
        OkApp("a", std::string("\"type\":\"download\",\"size\":") + c.size))));
    ASSERT_EQ(parser.results().list.size(), 1u);
    EXPECT_EQ(parser.results().list[0].pipelines[0].operations[0].size,
              c.expected);
  }
}

// Hashes and operation types are texts here: whether a hash has 64 hex
// digits, or a type is known, is for the pipeline builder to judge.
TEST(ProtocolParserJsonTest, HashesAndTypesPassThroughAsText) {
  struct Case {
    const char* operation;
    const char* type;
    const char* sha256_out;
  };
  // A wrongly typed "out" or "sha256" leaves the hash empty. The last row sets an empty type apart
  // from a missing one: "" is accepted, while no "type" at all drops the application.
  const std::vector<Case> cases = {
      {"\"type\":\"teleport\",\"out\":{\"sha256\":\"xyz\"}", "teleport", "xyz"},
      {"\"type\":\"crx3\",\"out\":{\"sha256\":\"ABCDEF\"}", "crx3", "ABCDEF"},
      {"\"type\":\"crx3\",\"out\":{\"sha256\":5}", "crx3", ""},
      {"\"type\":\"crx3\",\"out\":\"ab\"", "crx3", ""},
      {"\"type\":\"\"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ProtocolParserJson parser;
    ASSERT_TRUE(parser.Parse(Wrap(OkApp("a", c.operation))));
    EXPECT_EQ(parser.errors(), "");
    ASSERT_EQ(parser.results().list.size(), 1u);
    const ProtocolOperation& operation =
        parser.results().list[0].pipelines[0].operations[0];
    EXPECT_EQ(operation.type, c.type);
    EXPECT_EQ(operation.sha256_out, c.sha256_out);
  }
}

// Results are neither merged nor keyed by id; they keep the order of the answer.
TEST(ProtocolParserJsonTest, DuplicateApplicationsGiveTwoResults) {
  ProtocolParserJson parser;
  ASSERT_TRUE(parser.Parse(
      Wrap("{\"appid\":\"a\",\"status\":\"restricted\"},{\"appid\":\"a\","
           "\"status\":\"ok\",\"updatecheck\":{\"status\":\"noupdate\"}}")));
  ASSERT_EQ(parser.results().list.size(), 2u);
  EXPECT_EQ(parser.results().list[0].status, "restricted");
  EXPECT_EQ(parser.results().list[1].status, "noupdate");
}

TEST(ProtocolParserJsonTest, StatusesPassThrough) {
  struct Case {
    const char* app;
    const char* status;
  };
  // In the last row the inner status wins and "nextversion" is not judged, so the bad version "x"
  // raises no message. An empty status counts as present.
  const std::vector<Case> cases = {
      {"{\"appid\":\"a\",\"status\":\"error-unknownApplication\"}",
       "error-unknownApplication"},
      {"{\"appid\":\"a\",\"status\":\"\"}", ""},
      {"{\"appid\":\"a\",\"status\":\"ok\",\"updatecheck\":{\"status\":"
       "\"error-internal\",\"nextversion\":\"x\"}}",
       "error-internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    ProtocolParserJson parser;
    ASSERT_TRUE(parser.Parse(Wrap(c.app)));
    EXPECT_EQ(parser.errors(), "");
    ASSERT_EQ(parser.results().list.size(), 1u);
    EXPECT_EQ(parser.results().list[0].status, c.status);
    EXPECT_FALSE(parser.results().list[0].next_version.IsValid());
  }
}

TEST(ProtocolParserJsonTest, FactoryMakesAFreshJsonParserEachTime) {
  ProtocolHandlerFactoryJson factory;
  // Both parsers are alive at once, which makes comparing their addresses meaningful, and parsing
  // with the first must leave the second empty.
  std::unique_ptr<ProtocolParser> first = factory.CreateParser();
  std::unique_ptr<ProtocolParser> second = factory.CreateParser();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  ASSERT_TRUE(first->Parse(kFullResponse));
  EXPECT_EQ(first->results().list.size(), 3u);
  EXPECT_TRUE(second->results().list.empty());
  EXPECT_TRUE(factory.CreateSerializer());
}

// Damaged copies of a full answer: each gets a verdict that agrees with
// what it produced, and none crashes or hangs.
TEST(ProtocolParserJsonTest, DamagedAnswersGetAVerdict) {
  const std::string original = kFullResponse;
  // A fixed seed makes std::mt19937 give the same numbers on each run, so a failing input can be
  // produced again.
  std::mt19937 random(20261217);
  static constexpr char kAlphabet[] =
      "{}[]\":,.-_0123456789eE \\/'tfnulrsa\x00\xff";
  // Built with an explicit length because the alphabet holds a zero byte, where a plain C string
  // would end; the - 1 drops the terminator alone.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  int accepted = 0;
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string damaged = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    // A cut at position 0 empties the text, and taking a remainder by its size would then divide
    // by zero, so the loop stops early.
    for (int e = 0; e < edits && !damaged.empty(); ++e) {
      const size_t at = random() % damaged.size();
      switch (random() % 4) {
        case 0:
          damaged[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          damaged.erase(at, 1 + random() % 16);
          break;
        case 2:
          damaged.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 3:
          damaged.resize(at);
          break;
      }
    }
    ProtocolParserJson parser;
    const bool ok = parser.Parse(damaged);
    if (!ok) {
      ++refused;
      // A refusal must come with a message and without partial results.
      EXPECT_FALSE(parser.errors().empty()) << damaged;
      EXPECT_TRUE(parser.results().list.empty()) << damaged;
      continue;
    }
    ++accepted;
    for (const ProtocolResult& result : parser.results().list) {
      // An application whose status reads "ok" was offered a valid version.
      EXPECT_EQ(result.status == "ok", result.next_version.IsValid())
          << damaged;
      for (const ProtocolPipeline& pipeline : result.pipelines) {
        for (const ProtocolOperation& operation : pipeline.operations) {
          EXPECT_GE(operation.size, 0);
          EXPECT_LT(operation.size, int64_t{1} << 53);
          for (const url::Url& url : operation.urls) {
            EXPECT_TRUE(url.IsValid());
          }
        }
      }
    }
  }
  // The damage is varied enough to reach both verdicts.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
}  // namespace update_client
