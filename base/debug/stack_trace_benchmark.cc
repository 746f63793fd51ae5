// Capturing a StackTrace, as the handle verifier does at every handle open,
// beside a bare RtlCaptureStackBackTrace into a local array of the same 250
// entries from the same depth. Run under Wine:
//   stack_trace_benchmark.exe
#include <windows.h>

#include "base/debug/stack_trace.h"
#include "benchmark/benchmark.h"

namespace base::debug {
namespace {

// Both start `depth` calls below the benchmark loop, so they walk the same
// frames.
__attribute__((noinline)) size_t CaptureBelow(int depth, bool bare) {
  if (depth > 0) {
    asm volatile("" ::: "memory");
    const size_t count = CaptureBelow(depth - 1, bare);
    asm volatile("" ::: "memory");
    return count;
  }
  if (bare) {
    void* frames[StackTrace::kMaxFrames];
    const size_t count = ::RtlCaptureStackBackTrace(
        0, StackTrace::kMaxFrames, frames, nullptr);
    benchmark::DoNotOptimize(frames);
    return count;
  }
  StackTrace trace;
  benchmark::DoNotOptimize(trace);
  return trace.count();
}

void BM_Capture(benchmark::State& state) {
  const bool bare = state.range(0) == 0;
  const int depth = static_cast<int>(state.range(1));
  size_t frames = 0;
  for (auto _ : state)
    frames = CaptureBelow(depth, bare);
  state.counters["frames"] = static_cast<double>(frames);
  state.SetLabel(bare ? "RtlCaptureStackBackTrace" : "StackTrace");
}
BENCHMARK(BM_Capture)->ArgsProduct({{0, 1}, {0, 16, 64}});

}  // namespace
}  // namespace base::debug
