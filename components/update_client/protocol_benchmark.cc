// Speed of the update protocol's slow steps: parsing a large answer, and
// signing a request and checking a proof. Not part of the test run.
//
// With PROTOCOL_BENCHMARK_DUMP set to a path, the parsed answer is also
// written there, so that another parser can be timed on the same text.
#include <stdint.h>
#include <stdlib.h>

#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "components/update_client/cup_signer.h"
#include "components/update_client/protocol_parser_json.h"
#include "components/update_client/request_sender.h"
#include "url/url.h"

namespace update_client {
namespace {

// An answer offering an update to each of `apps` applications, each with a
// differential and a full pipeline.
std::string LargeAnswer(int apps) {
  std::string text =
      ")]}'{\"response\":{\"protocol\":\"4.0\",\"daystart\":"
      "{\"elapsed_days\":6500},\"apps\":[";
  const std::string hash(64, 'a');
  for (int i = 0; i < apps; ++i) {
    const std::string id = base::NumberToString(i);
    text +=
        std::string(i ? "," : "") + "{\"appid\":\"app" + id +
        "\",\"status\":\"ok\",\"cohort\":\"1:2:\",\"cohortname\":\"Stable\","
        "\"updatecheck\":{\"status\":\"ok\",\"nextversion\":\"1.2.3." +
        id +
        "\",\"_flavor\":\"x\",\"pipelines\":[{\"pipeline_id\":\"puff\","
        "\"operations\":[{\"type\":\"download\",\"size\":123456,\"out\":"
        "{\"sha256\":\"" +
        hash +
        "\"},\"urls\":[{\"url\":"
        "\"https://dl.example.com/app" +
        id +
        ".puff\"},{\"url\":"
        "\"https://dl2.example.com/app" +
        id +
        ".puff\"}]},{\"type\":"
        "\"puff\",\"in\":{\"sha256\":\"" +
        hash +
        "\"},\"previous\":{"
        "\"sha256\":\"" +
        hash + "\"},\"out\":{\"sha256\":\"" + hash +
        "\"}},{\"type\":\"crx3\",\"in\":{\"sha256\":\"" + hash +
        "\"}}]},{\"pipeline_id\":\"full\",\"operations\":[{\"type\":"
        "\"download\",\"size\":9876543,\"out\":{\"sha256\":\"" +
        hash + "\"},\"urls\":[{\"url\":\"https://dl.example.com/app" + id +
        ".crx3\"}]},{\"type\":\"crx3\",\"in\":{\"sha256\":\"" + hash +
        "\"}}]}]}}";
  }
  return text + "]}}";
}

void BM_ParseAnswerOf1000Apps(benchmark::State& state) {
  const std::string text = LargeAnswer(1000);
  if (const char* dump = getenv("PROTOCOL_BENCHMARK_DUMP")) {
    base::WriteFile(
        base::FilePath(base::ConvertUTF8ToWide(dump)),
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size()));
  }
  for (auto _ : state) {
    ProtocolParserJson parser;
    benchmark::DoNotOptimize(parser.Parse(text));
    benchmark::DoNotOptimize(parser.results().list.size());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseAnswerOf1000Apps)->Unit(benchmark::kMillisecond);

// The JSON reading alone, for the share of the parse above it.
void BM_JsonReadAnswerOf1000Apps(benchmark::State& state) {
  const std::string text = LargeAnswer(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        base::JsonReader::ReadDict(std::string_view(text).substr(4), 0, 200));
  }
}
BENCHMARK(BM_JsonReadAnswerOf1000Apps)->Unit(benchmark::kMillisecond);

// Building the answer's URLs alone.
void BM_UrlsOf1000Apps(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      const std::string id = base::NumberToString(i);
      benchmark::DoNotOptimize(
          url::Url("https://dl.example.com/app" + id + ".puff"));
      benchmark::DoNotOptimize(
          url::Url("https://dl2.example.com/app" + id + ".puff"));
      benchmark::DoNotOptimize(
          url::Url("https://dl.example.com/app" + id + ".crx3"));
    }
  }
}
BENCHMARK(BM_UrlsOf1000Apps)->Unit(benchmark::kMillisecond);

std::string RequestBody() {
  return std::string("{\"request\":{\"apps\":[") + std::string(1000, ' ') +
         "],\"protocol\":\"4.0\"}}";
}

void BM_SignRequest(benchmark::State& state) {
  CupSigner signer(16, RequestSender::BuiltInCupKeys().default_key);
  const std::string body = RequestBody();
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer.SignRequest(body));
  }
}
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

// The proof is well formed and of the right request, so the whole ECDSA
// verification runs; it then fails, as no private key is at hand here,
// which costs the same as a success.
void BM_ValidateResponse(benchmark::State& state) {
  CupSigner signer(16, RequestSender::BuiltInCupKeys().default_key);
  const std::string query = signer.SignRequest(RequestBody());
  const std::string hash = query.substr(query.find("cup2hreq=") + 9);
  const std::string signature =
      "3044"
      "0220" +
      std::string(62, '5') + "01" + "0220" + std::string(62, '3') + "07";
  const std::string proof = signature + ":" + hash;
  const std::string answer = LargeAnswer(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer.ValidateResponse(answer, proof));
  }
}
BENCHMARK(BM_ValidateResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace update_client
