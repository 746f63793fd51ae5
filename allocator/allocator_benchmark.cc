// Allocate-and-free throughput of the partitions (through the shim, as the
// program allocates) beside the process heap, the C runtime's own malloc
// and mimalloc. Each thread keeps 1,024 blocks live and replaces one per
// iteration: one allocation and one release.

#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "allocator/crt_heap.h"
#include "allocator/partition_dispatch.h"
#include "allocator/partition_root.h"
#include "benchmark/benchmark.h"
#include "mimalloc.h"

namespace {

constexpr size_t kLiveBlocks = 1024;
constexpr size_t kSizeTableLength = 4096;

struct PartitionsThroughTheShim {
  static void* Allocate(size_t size) { return malloc(size); }
  static void Release(void* block) { free(block); }
  // Commits and decommits of the malloc root so far.
  static uint64_t SystemCalls() {
    return partition_alloc::GetMallocPartitionRoot()->GetStats().syscall_count;
  }
};

// The malloc root called directly: the shim's own share of the cost.
struct MallocRootDirectly {
  static void* Allocate(size_t size) {
    return partition_alloc::GetMallocPartitionRoot()->Alloc(size);
  }
  static void Release(void* block) { partition_alloc::PartitionRoot::Free(block); }
};

template <typename Allocator>
uint64_t SystemCallsOf(...) {
  return 0;
}

template <typename Allocator>
uint64_t SystemCallsOf(decltype(&Allocator::SystemCalls)) {
  return Allocator::SystemCalls();
}

struct ProcessHeap {
  static void* Allocate(size_t size) {
    return ::HeapAlloc(::GetProcessHeap(), 0, size);
  }
  static void Release(void* block) {
    ::HeapFree(::GetProcessHeap(), 0, block);
  }
};

// The runtime's malloc itself: this program's malloc is the shim's.
struct CrtMalloc {
  using MallocFunction = void*(__cdecl*)(size_t);
  using FreeFunction = void(__cdecl*)(void*);
  static void* Allocate(size_t size) { return crt_malloc(size); }
  static void Release(void* block) { crt_free(block); }
  static inline MallocFunction crt_malloc =
      reinterpret_cast<MallocFunction>(reinterpret_cast<void*>(
          partition_alloc::GetCrtFunction("malloc", "malloc")));
  static inline FreeFunction crt_free =
      reinterpret_cast<FreeFunction>(reinterpret_cast<void*>(
          partition_alloc::GetCrtFunction("free", "free")));
};

struct Mimalloc {
  static void* Allocate(size_t size) { return mi_malloc(size); }
  static void Release(void* block) { mi_free(block); }
};

// A fixed size, or (size 0) sizes drawn from 16 to 271 bytes.
std::vector<size_t> SizeTable(size_t size, int thread) {
  std::vector<size_t> sizes(kSizeTableLength, size);
  if (size == 0) {
    std::mt19937 random(1234 + thread);
    std::uniform_int_distribution<size_t> distribution(16, 271);
    for (size_t& entry : sizes)
      entry = distribution(random);
  }
  return sizes;
}

template <typename Allocator>
void BM_AllocateAndFree(benchmark::State& state) {
  const std::vector<size_t> sizes =
      SizeTable(static_cast<size_t>(state.range(0)), state.thread_index());
  std::vector<void*> live(kLiveBlocks);
  for (size_t i = 0; i < kLiveBlocks; ++i) {
    live[i] = Allocator::Allocate(sizes[i]);
    // Used as the loop's blocks are, so that the first write to a freshly
    // committed page falls outside the timed loop for every allocator.
    *static_cast<volatile char*>(live[i]) = 1;
  }
  size_t next = 0;
  uint64_t calls_before = 0;
  for (auto _ : state) {
    // Read once every thread has made its blocks: their commits are not
    // the loop's.
    if (next == 0)
      calls_before = SystemCallsOf<Allocator>(nullptr);
    const size_t slot = next % kLiveBlocks;
    Allocator::Release(live[slot]);
    void* block = Allocator::Allocate(sizes[next % kSizeTableLength]);
    // Touch the block as a user would.
    *static_cast<volatile char*>(block) = 1;
    live[slot] = block;
    ++next;
  }
  const uint64_t calls = SystemCallsOf<Allocator>(nullptr) - calls_before;
  for (void* block : live)
    Allocator::Release(block);
  state.SetItemsProcessed(state.iterations());
  if (calls) {
    // Counted over all threads; averaged per allocation of this thread.
    state.counters["commits_per_1k"] = benchmark::Counter(
        1000.0 * calls / state.iterations(), benchmark::Counter::kAvgThreads);
  }
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(0);
  for (int64_t size = 16; size <= 64 * 1024; size *= 4)
    benchmark->Arg(size);
  benchmark->ArgName("size")->UseRealTime()->Threads(1)->Threads(8);
}

BENCHMARK(BM_AllocateAndFree<PartitionsThroughTheShim>)->Apply(Sizes);
BENCHMARK(BM_AllocateAndFree<MallocRootDirectly>)->Apply(Sizes);
BENCHMARK(BM_AllocateAndFree<Mimalloc>)->Apply(Sizes);
BENCHMARK(BM_AllocateAndFree<CrtMalloc>)->Apply(Sizes);
BENCHMARK(BM_AllocateAndFree<ProcessHeap>)->Apply(Sizes);

// What the root lock costs uncontended: every allocation and every release
// take it once.
void BM_UncontendedSrwLockPair(benchmark::State& state) {
  SRWLOCK lock = SRWLOCK_INIT;
  for (auto _ : state) {
    ::AcquireSRWLockExclusive(&lock);
    benchmark::ClobberMemory();
    ::ReleaseSRWLockExclusive(&lock);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UncontendedSrwLockPair);

// What a span's provisioning and decommitting cost: one commit and one
// decommit of a 4 KiB page of a reservation, as the partitions make them,
// with (touch:1) or without the first write to the fresh page between them.
void BM_CommitAndDecommitPage(benchmark::State& state) {
  constexpr size_t kPage = 4096;
  constexpr size_t kPages = 256;
  const bool touch = state.range(0) != 0;
  char* reservation = static_cast<char*>(
      ::VirtualAlloc(nullptr, kPage * kPages, MEM_RESERVE, PAGE_NOACCESS));
  size_t next = 0;
  for (auto _ : state) {
    char* page = reservation + (next++ % kPages) * kPage;
    ::VirtualAlloc(page, kPage, MEM_COMMIT, PAGE_READWRITE);
    if (touch)
      *static_cast<volatile char*>(page) = 1;
    ::VirtualFree(page, kPage, MEM_DECOMMIT);
  }
  ::VirtualFree(reservation, 0, MEM_RELEASE);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitAndDecommitPage)
    ->ArgName("touch")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

}  // namespace
