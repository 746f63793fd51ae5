// Builds against Google Benchmark; two library hot paths as a start.
#include <openssl/sha.h>

#include <array>
#include <string>

#include "absl/strings/str_format.h"
#include "benchmark/benchmark.h"

namespace {

void BM_Sha256(benchmark::State& state) {
  // The benchmark argument is the message size in bytes.
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest;
  for (auto _ : state) {
    SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
           digest.data());
    // Keeps the compiler from dropping a hash whose result is unused.
    benchmark::DoNotOptimize(digest);
  }
  // Lets the report show throughput, which makes the two sizes comparable.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 64 bytes and 64 KiB, so both per-call overhead and bulk speed show.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(64 << 10);

void BM_StrFormat(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(absl::StrFormat("%s=%d", "key", 42));
}
BENCHMARK(BM_StrFormat);

}  // namespace
