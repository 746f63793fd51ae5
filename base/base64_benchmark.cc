// Base64 encoding of 1 MiB with each engine. Run under Wine:
//   base64_benchmark.exe
// and, for comparison on the same bytes, coreutils on the host:
//   head -c 1M /dev/urandom > /tmp/b64.bin; time base64 -w0 /tmp/b64.bin
#include <stdint.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/features.h"
#include "base/test/scoped_feature_state.h"
#include "benchmark/benchmark.h"

namespace base {
namespace {

std::vector<uint8_t> Input() {
  std::vector<uint8_t> input(1 << 20);
  uint32_t x = 12345;
  for (uint8_t& byte : input) {
    x = x * 1103515245 + 12345;
    byte = static_cast<uint8_t>(x >> 16);
  }
  return input;
}

// A new string each time, as callers do: the allocation and first touch of
// its 1.4 MB are part of the figure.
void BM_Base64Encode1MiB(benchmark::State& state) {
  const bool simdutf = state.range(0) != 0;
  test::ScopedFeatureState engine(features::kSimdutfBase64Encode, simdutf);
  const std::vector<uint8_t> input = Input();
  for (auto _ : state) {
    std::string encoded = Base64Encode(input);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(state.iterations() * input.size());
  state.SetLabel(simdutf ? "simdutf" : "own encoder");
}
BENCHMARK(BM_Base64Encode1MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The appending form into a string whose storage is reused: the engine alone.
void BM_Base64EncodeReused1MiB(benchmark::State& state) {
  const bool simdutf = state.range(0) != 0;
  test::ScopedFeatureState engine(features::kSimdutfBase64Encode, simdutf);
  const std::vector<uint8_t> input = Input();
  std::string encoded;
  encoded.reserve(Base64EncodedLength(input.size()));
  for (auto _ : state) {
    encoded.clear();
    Base64Encode(input, &encoded);
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(state.iterations() * input.size());
  state.SetLabel(simdutf ? "simdutf" : "own encoder");
}
BENCHMARK(BM_Base64EncodeReused1MiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace base
