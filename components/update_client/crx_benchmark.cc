// Speed of CRX3 verification of a large package, with one proof (RSA) and
// with two (RSA and ECDSA), from the packages that
// test/make_crx_benchmark_inputs.py makes. Not part of the test run; under
// Wine:
//   update_client_crx_benchmark.exe --dir DIR --benchmark_repetitions=3
// test/run_crx_benchmark.sh makes the packages and times sha256sum beside it.
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "benchmark/benchmark.h"
#include "components/update_client/crx_benchmark_inputs.h"
#include "components/update_client/crx_verifier.h"

namespace update_client {
namespace {

void VerifyPackage(benchmark::State& state, const char* name) {
  const base::FilePath path = CrxBenchmarkDir().AppendUTF8(name);
  const std::optional<int64_t> size = base::QueryFileSize(path);
  if (!size) {
    state.SkipWithError("package missing; pass --dir");
    return;
  }
  for (auto _ : state) {
    std::string crx_id;
    const VerifierResult result = VerifyCrxFile(path, VerifierFormat::kCrx3, {},
                                                {}, nullptr, &crx_id, nullptr);
    if (result != VerifierResult::kOkFull) {
      state.SkipWithError("verification failed");
      return;
    }
    benchmark::DoNotOptimize(crx_id);
  }
  state.SetBytesProcessed(state.iterations() * *size);
}

void BM_VerifyCrx3OneProof(benchmark::State& state) {
  VerifyPackage(state, "one_proof.crx3");
}
BENCHMARK(BM_VerifyCrx3OneProof)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifyCrx3TwoProofs(benchmark::State& state) {
  VerifyPackage(state, "two_proofs.crx3");
}
BENCHMARK(BM_VerifyCrx3TwoProofs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace update_client
