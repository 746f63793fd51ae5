// Benchmark counter of the malloc partition root's commits and decommits:
// each one is a system call, and each recommitted page costs a page fault
// on its first write, so a hot path that frees and takes back the same
// memory shows up here before it shows up in the time.
#ifndef BASE_TEST_MALLOC_COMMIT_COUNTER_H_
#define BASE_TEST_MALLOC_COMMIT_COUNTER_H_

#include <stdint.h>

#include "allocator/partition_dispatch.h"
#include "benchmark/benchmark.h"

namespace base::test {

// Commits and decommits of the malloc root so far.
inline uint64_t MallocRootCommits() {
  return partition_alloc::GetMallocPartitionRoot()->GetStats().syscall_count;
}

// Sets the "commits" counter of `state` to the commits and decommits per
// iteration since `before` (a value of MallocRootCommits()).
inline void SetCommitsPerIteration(benchmark::State& state, uint64_t before) {
  state.counters["commits"] =
      benchmark::Counter(static_cast<double>(MallocRootCommits() - before),
                         benchmark::Counter::kAvgIterations);
}

}  // namespace base::test

#endif  // BASE_TEST_MALLOC_COMMIT_COUNTER_H_
