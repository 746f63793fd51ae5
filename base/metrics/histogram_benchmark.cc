// Recording a sample: into a histogram held by pointer, by name through the
// recording helper, and, as the floor any counter pays, a relaxed atomic
// increment of one shared counter. Each runs on 1 and 8 threads at once.
// Run under Wine:
//   histogram_benchmark.exe
#include <atomic>

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_functions.h"
#include "benchmark/benchmark.h"

namespace base {
namespace {

constexpr int kBuckets = 10;

// Values over ten buckets, so the counts array is in use, as it is for
// any histogram that sees more than one value.
void BM_HeldHistogramAdd(benchmark::State& state) {
  static HistogramBase* const histogram =
      GetLinearHistogram("Benchmark.Held", 1, kBuckets, kBuckets + 1,
                         HistogramBase::kUmaTargetedHistogramFlag);
  int value = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    histogram->Add(value);
    value = value + 1 == kBuckets ? 0 : value + 1;
  }
}
BENCHMARK(BM_HeldHistogramAdd)->Threads(1)->Threads(8)->UseRealTime();

void BM_UmaHistogramExactLinear(benchmark::State& state) {
  int value = static_cast<int>(state.thread_index());
  for (auto _ : state) {
    UmaHistogramExactLinear("Benchmark.ByName", value, kBuckets);
    value = value + 1 == kBuckets ? 0 : value + 1;
  }
}
BENCHMARK(BM_UmaHistogramExactLinear)->Threads(1)->Threads(8)->UseRealTime();

void BM_RelaxedAtomicCounter(benchmark::State& state) {
  static std::atomic<int32_t> counter{0};
  for (auto _ : state)
    counter.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(counter.load(std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedAtomicCounter)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace base
