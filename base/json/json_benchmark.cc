// Reading and writing a document shaped like an update response, about 1 MB,
// with the system's reader and writer and, for comparison, RapidJSON parsing
// the same text into its DOM.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/strings/string_number_conversions.h"
#include "base/test/malloc_commit_counter.h"
#include "base/values.h"
#include "benchmark/benchmark.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace base {
namespace {

// Joins pieces with appends; GCC 12 at -O3 warns falsely about operator+.
std::string Join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) {
    text.append(piece);
  }
  return text;
}

// Builds the one-key object around a list that the response format uses for its URLs, packages and
// actions.
Value::Dict Wrap(const char* key, Value::List list) {
  Value::Dict dict;
  dict.Set(key, std::move(list));
  return dict;
}

// One application's entry of an update response.
Value::Dict MakeApp(int index) {
  // The hex literal does not fit in an `int`, so it is unsigned and adding `index` cannot overflow
  // a signed type. The number is written in decimal: index 0 starts the id with
  // "{2967684244-2729-".
  std::string id = Join({"{", NumberToString(0xB0E34494 + index),
                         "-2729-445D-A58F-AD4ABF98DFBC}"});
  Value::List urls;
  for (const char* host : {"https://dl.example.com/files/stable/",
                           "https://downloads.example.net/stable/",
                           "http://dl.example.com/files/stable/"}) {
    urls.Append(Value::Dict().Set(
        "codebase", Join({host, "app/", NumberToString(index), "/"})));
  }
  Value::List packages;
  packages.Append(
      Value::Dict()
          .Set("name", Join({"app_installer_", NumberToString(index), ".exe"}))
          .Set("fp", "1.3a6e8b54c5cfdf1b0cd36f8bf2b5d7d1a37d2b6b1b9e12f34c5")
          .Set("size", 95342344 + index)
          .Set("hash_sha256",
               "4c8f9ad4d1d8cbd1a3a2d2a08bd5b0a5c1bfa9d8a8e5d0d8b1c7e1f2a3b4c5d"
               "6")
          .Set("required", true));
  Value::List actions;
  actions.Append(Value::Dict()
                     .Set("event", "install")
                     .Set("run", "app_installer.exe")
                     .Set("arguments", "--do-not-launch-app --system-level"));
  actions.Append(Value::Dict()
                     .Set("event", "postinstall")
                     .Set("onsuccess", "exitsilentlyonlaunchcmd"));
  Value::Dict manifest;
  manifest.Set("version",
               Join({"126.0.", NumberToString(6478 + index), ".57"}));
  manifest.Set("run", "app_installer.exe");
  manifest.Set("arguments", "--verbose-logging --channel=stable");
  manifest.Set("packages", Wrap("package", std::move(packages)));
  manifest.Set("actions", Wrap("action", std::move(actions)));
  Value::Dict updatecheck;
  updatecheck.Set("status", "ok");
  updatecheck.Set("urls", Wrap("url", std::move(urls)));
  updatecheck.Set("manifest", std::move(manifest));
  updatecheck.Set("nextversion", "126.0.6478.57");
  updatecheck.Set("_esbAllowlist", "true");
  Value::List data;
  // The text holds quotes and line breaks, which JSON strings must escape, so readers have to undo
  // escapes and writers have to produce them. U+2028 adds a character outside ASCII.
  data.Append(Value::Dict()
                  .Set("status", "ok")
                  .Set("name", "install")
                  .Set("index", "verboselogging")
                  .Set("#text",
                       "{\n  \"distribution\": {\n    \"msi\": true\n "
                       " }\n}\n<script>\u2028</script>"));
  Value::Dict app;
  app.Set("appid", std::move(id));
  app.Set("status", "ok");
  app.Set("cohort", "1:1y5:gx1@0.5");
  app.Set("cohortname", "Stable");
  app.Set("cohorthint", "126-stable");
  app.Set("ping", Value::Dict().Set("status", "ok"));
  app.Set("updatecheck", std::move(updatecheck));
  app.Set("data", std::move(data));
  app.Set("event", Value::List());
  // Dividing by 8192, a power of two, keeps every ratio exact in binary, with at most 13 decimal
  // places. Index 0 gives 0.25 and index 859 gives 0.3548583984375.
  app.Set("ratio", 0.25 + index / 8192.0);
  return app;
}

// Builds the text on the first call and returns the same string afterwards, so the benchmarks all
// work on identical input. The string is never freed, which keeps the reference valid until the
// process ends.
const std::string& UpdateResponseText() {
  static const std::string* text = [] {
    Value::List apps;
    // The number of apps sets the size of the document; at about 1 MB in total, each entry takes a
    // little over 1 KB.
    for (int i = 0; i < 860; ++i) {
      apps.Append(MakeApp(i));
    }
    Value::Dict response;
    response.Set("protocol", "3.1");
    response.Set("server", "prod");
    response.Set(
        "daystart",
        Value::Dict().Set("elapsed_seconds", 54312).Set("elapsed_days", 6384));
    response.Set("systemrequirements",
                 Value::Dict().Set("platform", "win").Set("arch", "x64"));
    response.Set("app", std::move(apps));
    auto* json = new std::string;
    // The write happens inside the `CHECK`, so a failure stops the program instead of leaving the
    // benchmarks with an empty or partial text.
    CHECK(JsonWriter::Write(Value::Dict().Set("response", std::move(response)),
                            0, json));
    return json;
  }();
  return *text;
}

void BM_JsonReadUpdateResponse(benchmark::State& state) {
  const std::string& text = UpdateResponseText();
  // Taken after the text exists, so the work of building it on first use falls before the starting
  // value.
  const uint64_t calls = base::test::MallocRootCommits();
  for (auto _ : state) {
    // The tree is a local of the loop body, so it is freed in every iteration and the time covers
    // both building and freeing it.
    std::optional<Value> value = JsonReader::Read(text, 0, kJsonMaxDepth);
    CHECK(value.has_value());
    benchmark::DoNotOptimize(value);
  }
  base::test::SetCommitsPerIteration(state, calls);
  // Counts the input text once per iteration, which gives a throughput in bytes that can be
  // compared between the readers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReadUpdateResponse)->Unit(benchmark::kMillisecond);

void BM_RapidJsonParseUpdateResponse(benchmark::State& state) {
  const std::string& text = UpdateResponseText();
  const uint64_t calls = base::test::MallocRootCommits();
  for (auto _ : state) {
    // A new document each time means that no memory pool is carried over from the previous parse,
    // and its destruction is part of the measured time.
    rapidjson::Document document;
    // This overload leaves the text unchanged and copies strings into the document, so the shared
    // input can be parsed again and again.
    document.Parse(text.data(), text.size());
    CHECK(!document.HasParseError());
    benchmark::DoNotOptimize(document);
  }
  base::test::SetCommitsPerIteration(state, calls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RapidJsonParseUpdateResponse)->Unit(benchmark::kMillisecond);

// The same reads timed without freeing the tree afterwards, which under Wine
// costs about as much as the allocations.
template <typename Read>
void ReadWithoutFree(benchmark::State& state, Read read) {
  const std::string& text = UpdateResponseText();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The result has to own everything the read built, because whatever `read` frees before
    // returning is still timed. `result` itself is destroyed at the end of the loop body, after
    // `end` was taken.
    auto result = read(text);
    auto end = std::chrono::steady_clock::now();
    // The library expects seconds here, and a `duration<double>` with the default period is
    // exactly that.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_JsonReadUpdateResponseWithoutFree(benchmark::State& state) {
  ReadWithoutFree(state, [](const std::string& text) {
    std::optional<Value> value = JsonReader::Read(text, 0, kJsonMaxDepth);
    CHECK(value.has_value());
    return value;
  });
}
// `UseManualTime` is what makes the library report the times handed to `SetIterationTime`;
// otherwise it would time the whole loop body, freeing included.
BENCHMARK(BM_JsonReadUpdateResponseWithoutFree)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RapidJsonParseUpdateResponseWithoutFree(benchmark::State& state) {
  ReadWithoutFree(state, [](const std::string& text) {
    // Holding the document by pointer lets the lambda return it without moving its contents, and
    // its destructor then runs outside the timed span. Creating the document stays inside it.
    auto document = std::make_unique<rapidjson::Document>();
    document->Parse(text.data(), text.size());
    CHECK(!document->HasParseError());
    return document;
  });
}
BENCHMARK(BM_RapidJsonParseUpdateResponseWithoutFree)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Takes every callback of the parser and builds nothing.
struct DiscardingBuilder {
  // The builder keeps nothing per container, so its context is empty and the callbacks ignore it.
  struct Context {};
  void OnNull(Context&) {}
  void OnBool(Context&, bool) {}
  void OnUint64(Context&, uint64_t) {}
  void OnInt64(Context&, int64_t) {}
  void OnDouble(Context&, double) {}
  // Passing the pointer on keeps the compiler from treating the string as unused and dropping work
  // that produced it.
  void OnString(Context&, std::string_view value) {
    benchmark::DoNotOptimize(value.data());
  }
  void OnKey(Context&, std::string_view key) {
    benchmark::DoNotOptimize(key.data());
  }
  bool OnStartArray(Context&, Context*) { return true; }
  bool OnStartObject(Context&, Context*) { return true; }
  void OnEndArray(Context&) {}
  void OnEndObject(Context&) {}
};

// The reader's tokenising and grammar alone, without the tree.
void BM_JsonParseOnlyUpdateResponse(benchmark::State& state) {
  const std::string& text = UpdateResponseText();
  for (auto _ : state) {
    // Builder, root and parser are made anew for each pass, so no state carries over between
    // parses.
    DiscardingBuilder builder;
    DiscardingBuilder::Context root;
    internal::JsonParser<DiscardingBuilder> parser({}, &builder);
    internal::JsonParseError error;
    CHECK(parser.Parse(text, &root, &error));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseOnlyUpdateResponse)->Unit(benchmark::kMillisecond);

void BM_JsonWriteUpdateResponse(benchmark::State& state) {
  const std::string& text = UpdateResponseText();
  // The tree is read once before the loop, so only writing is timed.
  std::optional<Value> value = JsonReader::Read(text, 0, kJsonMaxDepth);
  CHECK(value.has_value());
  std::string json;
  for (auto _ : state) {
    CHECK(JsonWriter::Write(*value, 0, &json));
    benchmark::DoNotOptimize(json);
  }
  // Throughput here is based on the output's length, unlike the read benchmarks, which use the
  // input's. `json` lives outside the loop so that its size can still be read at this point.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_JsonWriteUpdateResponse)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWriteUpdateResponse(benchmark::State& state) {
  const std::string& text = UpdateResponseText();
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  CHECK(!document.HasParseError());
  // The buffer dies with each iteration, so its length is carried out in this variable. Every pass
  // writes the same document, so the last length stands for all of them.
  size_t size = 0;
  for (auto _ : state) {
    // Starts from an empty buffer every time, so growing it is part of the cost, while the
    // benchmark above passes the same string object to each write.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(size));
}
BENCHMARK(BM_RapidJsonWriteUpdateResponse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace base
