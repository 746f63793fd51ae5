/*
 * Turns allocator statistics into a tree of named dumps under "malloc" and derives per-minute
 * rates from one dump to the next. WriteDump lets the malloc root and the leaked root report to a
 * PartitionStatsDumper, which writes a dump per partition and bucket while adding up totals. Those
 * totals, joined by a walk of the C runtime's heap at the detailed level, become the top-level
 * figures. AddPerMinuteRates comes last: it compares cumulative counters with those kept from the
 * previous dump and then replaces them, so dumps of one provider must run one after another.
 */
#include "base/trace_event/partition_alloc_dump_provider.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "absl/strings/str_format.h"
#include "allocator/allocator_lock.h"
#include "allocator/crt_heap.h"
#include "allocator/partition_dispatch.h"
#include "base/check.h"
#include "base/time/default_tick_clock.h"
#include "base/trace_event/process_memory_dump.h"

namespace base::trace_event {

// Matters to background dumps alone; at the other levels WriteDump requests the extra figures
// whatever this feature says.
BASE_FEATURE(kMallocDumpProviderPopulateDiscardableBytes,
             "MallocDumpProviderPopulateDiscardableBytes",
             FEATURE_ENABLED_BY_DEFAULT);

namespace {

// Prefixes the names that PartitionStatsDumper builds. WriteDump spells "malloc/..." out in its
// own names, so changing this constant alone would split the tree.
constexpr char kRootName[] = "malloc";

// The heap the C runtime allocates from; the process heap when the runtime
// does not say.
HANDLE CrtHeap() {
  using GetHeapHandle = intptr_t(__cdecl*)();
  if (auto get_heap = reinterpret_cast<GetHeapHandle>(
          reinterpret_cast<void*>(partition_alloc::GetCrtFunction(
              "_get_heap_handle", "_get_heap_handle")))) {
    // A zero handle is treated like a missing function and leads to the process heap.
    if (const intptr_t heap = get_heap())
      return reinterpret_cast<HANDLE>(heap);
  }
  return ::GetProcessHeap();
}

void AddThreadCacheEntries(AllocatorDump* dump,
                           const partition_alloc::ThreadCacheStats& stats) {
  dump->AddScalar("alloc_count", "scalar", stats.alloc_count);
  dump->AddScalar("alloc_hits", "scalar", stats.alloc_hits);
  dump->AddScalar("alloc_misses", "scalar", stats.alloc_misses);
  dump->AddScalar("alloc_miss_empty", "scalar", stats.alloc_miss_empty);
  dump->AddScalar("alloc_miss_too_large", "scalar", stats.alloc_miss_too_large);
  dump->AddScalar("cache_fill_count", "scalar", stats.cache_fill_count);
  dump->AddScalar("cache_fill_hits", "scalar", stats.cache_fill_hits);
  dump->AddScalar("cache_fill_misses", "scalar", stats.cache_fill_misses);
  dump->AddScalar("batch_fill_count", "scalar", stats.batch_fill_count);
  dump->AddScalar("size", "bytes", stats.cached_bytes);
  dump->AddScalar("metadata_overhead", "bytes", stats.metadata_overhead);
}

// (current - previous) per minute. An interval of no time, or one whose
// rate does not fit, writes 0: there is no rate to report.
uint64_t PerMinute(uint64_t current, uint64_t previous, double seconds) {
  // For example, a counter going from 150 to 250 in 30 seconds gives 100 * 60 / 30 = 200. Zero
  // seconds yields infinity or NaN, which the next test catches.
  const double rate = static_cast<double>((current - previous) * 60) / seconds;
  // The largest uint64_t rounds up to 2^64 as a double, hence >= and not >: converting a double of
  // 2^64 or more to uint64_t is undefined.
  if (!std::isfinite(rate) || rate < 0 ||
      rate >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
    return 0;
  }
  return static_cast<uint64_t>(rate);
}

void AddLeakedObjectDumps(PartitionStatsDumper* dumper) {
  partition_alloc::PartitionRootList& roots =
      partition_alloc::GetPartitionRootList();
  // The registry is read under the lock of the allocator's root list, so code that changes the
  // registry while dumps may run needs the same lock. The lock stays held while the dumps are
  // created.
  partition_alloc::PartitionLockAcquire(&roots.lock);
  for (const auto& [id, size] : GetLeakedObjectRegistry())
    dumper->DumpLeakedObject(id, size);
  ::ReleaseSRWLockExclusive(&roots.lock);
}

}  // namespace

// Adds up the heap's entries in one pass. Committed bytes come from the regions, plus the busy
// blocks lying outside the region seen last; allocated bytes come from the busy blocks alone.
// Entries that are neither busy nor a region add nothing.
WinHeapStats CollectWinHeapStats(HANDLE heap) {
  WinHeapStats stats;
  // The heap must not change between HeapWalk calls, so other threads are held off until
  // HeapUnlock. Keep the loop free of work that could wait for a thread needing this heap.
  CHECK(::HeapLock(heap));
  uintptr_t region_start = 0;
  uintptr_t region_end = 0;
  // A zeroed entry tells HeapWalk to start at the beginning; afterwards the same entry carries the
  // position and must not be altered.
  PROCESS_HEAP_ENTRY entry = {};
  while (::HeapWalk(heap, &entry)) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(entry.lpData);
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
      stats.allocated_bytes += entry.cbData;
      stats.allocated_blocks += 1;
      // A busy block outside the region walked last is a large block of
      // its own, committed whole.
      if (address < region_start || address >= region_end)
        stats.committed_bytes += entry.cbData + entry.cbOverhead;
    } else if (entry.wFlags & PROCESS_HEAP_REGION) {
      const DWORD committed = entry.Region.dwCommittedSize;
      const DWORD uncommitted = entry.Region.dwUnCommittedSize;
      uint64_t counted = entry.cbData;
      // The split is used only when both parts add up to the region's size. With a size of 65536,
      // 16384 committed and 49152 uncommitted match, so 16384 counts as committed. If they do not
      // match, the full 65536 counts as committed and nothing as uncommitted.
      if (static_cast<DWORD>(committed + uncommitted) == entry.cbData) {
        stats.uncommitted_bytes += uncommitted;
        counted = committed;
      }
      stats.committed_bytes += counted;
      // Remembered so that busy blocks inside this region are not added to the committed bytes a
      // second time.
      region_start = address;
      region_end = address + entry.cbData;
    }
  }
  CHECK(::HeapUnlock(heap));
  return stats;
}

ExtremeLudStatsCallback& GetExtremeLudStatsCallback() {
  // Allocated once and never freed, so the returned reference stays valid even while the process
  // shuts down.
  static ExtremeLudStatsCallback* const callback =
      new ExtremeLudStatsCallback();
  return *callback;
}

std::unordered_map<uint32_t, uint64_t>& GetLeakedObjectRegistry() {
  static auto* const registry = [] {
    auto* map = new std::unordered_map<uint32_t, uint64_t>();
    map->max_load_factor(1.0f);
    return map;
  }();
  return *registry;
}

partition_alloc::PartitionRoot* LeakedPartitionRoot() {
  // Static storage, never destroyed: the allocator walks every root it has
  // seen.
  alignas(partition_alloc::PartitionRoot) static unsigned char
      storage[sizeof(partition_alloc::PartitionRoot)];
  static partition_alloc::PartitionRoot* const root = new (storage)
      partition_alloc::PartitionRoot(partition_alloc::PartitionRootOptions());
  return root;
}

PartitionStatsDumper::PartitionStatsDumper(const char* root_name,
                                           ProcessMemoryDump* dump)
    : root_name_(root_name), dump_(dump) {}

std::string PartitionStatsDumper::PartitionDumpName(
    const char* partition_name) const {
  // The partition called "allocator" becomes "malloc/partitions/allocator"; buckets, thread caches
  // and the quarantine append their own parts to this.
  return absl::StrFormat("%s/%s/%s", root_name_, "partitions", partition_name);
}

// Adds the partition to the running sums and writes its own dump. The sums are complete only after
// the last root has reported, so WriteDump reads them after both DumpStats calls.
void PartitionStatsDumper::DumpTotals(
    const char* partition_name,
    const partition_alloc::PartitionMemoryStats& stats) {
  resident_bytes_ += stats.total_resident_bytes;
  active_bytes_ += stats.total_active_bytes;
  active_count_ += stats.total_active_count;
  syscall_count_ += stats.syscall_count;
  cumulative_brp_quarantined_bytes_ += stats.cumulative_brp_quarantined_bytes;
  cumulative_brp_quarantined_count_ += stats.cumulative_brp_quarantined_count;

  const std::string name = PartitionDumpName(partition_name);
  AllocatorDump* dump = dump_->CreateAllocatorDump(name);
  const uint64_t committed = stats.total_committed_bytes;
  // Active bytes may exceed committed ones, and the unsigned difference would then wrap, so waste
  // stops at 0. With 1000 committed and 750 active, 250 are wasted and fragmentation is 25
  // percent; with nothing committed it is 0, which also avoids a division by zero.
  const uint64_t wasted = committed > stats.total_active_bytes
                              ? committed - stats.total_active_bytes
                              : 0;
  const uint64_t fragmentation = committed ? wasted * 100 / committed : 0;
  dump->AddScalar("size", "bytes", stats.total_resident_bytes);
  dump->AddScalar("allocated_objects_size", "bytes", stats.total_active_bytes);
  dump->AddScalar("allocated_objects_count", "count", stats.total_active_count);
  dump->AddScalar("virtual_size", "bytes", stats.total_mmapped_bytes);
  dump->AddScalar("virtual_committed_size", "bytes", committed);
  dump->AddScalar("max_committed_size", "bytes", stats.max_committed_bytes);
  dump->AddScalar("allocated_size", "bytes", stats.total_allocated_bytes);
  dump->AddScalar("max_allocated_size", "bytes", stats.max_allocated_bytes);
  dump->AddScalar("decommittable_size", "bytes",
                  stats.total_decommittable_bytes);
  dump->AddScalar("discardable_size", "bytes", stats.total_discardable_bytes);
  dump->AddScalar("brp_quarantined_size", "bytes",
                  stats.total_brp_quarantined_bytes);
  dump->AddScalar("brp_quarantined_count", "count",
                  stats.total_brp_quarantined_count);
  dump->AddScalar("syscall_count", "count", stats.syscall_count);
  // Nanoseconds are cut to whole milliseconds: 2,500,000 ns is written as 2.
  dump->AddScalar("syscall_total_time_ms", "ms",
                  static_cast<uint64_t>(
                      static_cast<double>(stats.syscall_total_time_ns) / 1e6));
  dump->AddScalar("fragmentation", "percent", fragmentation);
  dump->AddScalar("wasted", "bytes", wasted);

  if (stats.has_thread_cache) {
    // Figures for the current thread's cache go one level below those for all thread caches.
    AddThreadCacheEntries(
        dump_->CreateAllocatorDump(name + "/thread_cache/main_thread"),
        stats.current_thread_cache_stats);
    AddThreadCacheEntries(dump_->CreateAllocatorDump(name + "/thread_cache"),
                          stats.all_thread_caches_stats);
  }
  if (stats.has_scheduler_loop_quarantine) {
    AllocatorDump* quarantine =
        dump_->CreateAllocatorDump(name + "/scheduler_loop_quarantine");
    quarantine->AddScalar("count", "objects",
                          stats.scheduler_loop_quarantine_count);
    quarantine->AddScalar("size_in_bytes", "bytes",
                          stats.scheduler_loop_quarantine_size);
    quarantine->AddScalar("cumulative_count", "objects",
                          stats.scheduler_loop_quarantine_cumulative_count);
    quarantine->AddScalar("cumulative_size_in_bytes", "bytes",
                          stats.scheduler_loop_quarantine_cumulative_size);
    quarantine->AddScalar("quarantine_miss_count", "objects",
                          stats.scheduler_loop_quarantine_miss_count);
  }
  dump->AddScalar("intended_leak_size", "bytes", stats.total_leaked_bytes);
}

void PartitionStatsDumper::DumpBucket(
    const char* partition_name,
    const partition_alloc::PartitionBucketMemoryStats& stats) {
  std::string name = PartitionDumpName(partition_name);
  // Direct-mapped entries are numbered, since their size need not be unique. The counter starts at
  // 1 and runs on across the partitions of this dumper. Other buckets are named by slot size
  // padded to seven digits, so 64 becomes "bucket_0000064".
  if (stats.is_direct_map) {
    name +=
        absl::StrFormat("/buckets/directMap_%llu",
                        static_cast<unsigned long long>(++direct_map_count_));
  } else {
    name += absl::StrFormat("/buckets/bucket_%07u", stats.bucket_slot_size);
  }
  AllocatorDump* dump = dump_->CreateAllocatorDump(name);
  dump->AddScalar("size", "bytes", stats.resident_bytes);
  dump->AddScalar("allocated_objects_size", "bytes", stats.active_bytes);
  dump->AddScalar("slot_size", "bytes", stats.bucket_slot_size);
  dump->AddScalar("decommittable_size", "bytes", stats.decommittable_bytes);
  dump->AddScalar("discardable_size", "bytes", stats.discardable_bytes);
  dump->AddScalar("total_slot_span_size", "bytes",
                  stats.allocated_slot_span_size);
  dump->AddScalar("active_slot_spans", "objects", stats.num_active_slot_spans);
  dump->AddScalar("full_slot_spans", "objects", stats.num_full_slot_spans);
  dump->AddScalar("empty_slot_spans", "objects", stats.num_empty_slot_spans);
  dump->AddScalar("decommitted_slot_spans", "objects",
                  stats.num_decommitted_slot_spans);
}

// The id is written as eight hex digits, so 0x2a ends in "/0000002a". The size is not added to the
// sums that WriteDump reads.
void PartitionStatsDumper::DumpLeakedObject(uint32_t id, uint64_t size) {
  dump_
      ->CreateAllocatorDump(
          absl::StrFormat("%s/%s/leaked/LeakedSecurityObject/%08x", root_name_,
                          "partitions", id))
      ->AddScalar("size", "bytes", size);
}

// The clock member is declared before the time member and is therefore set first; reading the time
// here depends on that order.
PartitionAllocDumpProvider::PartitionAllocDumpProvider(const TickClock* clock)
    : clock_(clock ? clock : DefaultTickClock::GetInstance()),
      last_dump_time_(clock_->NowTicks()) {}

PartitionAllocDumpProvider::~PartitionAllocDumpProvider() = default;

void PartitionAllocDumpProvider::SetEnabled(bool enabled) {
  // The lock guards just the flag. A dump that has already passed its check runs to the end after
  // a call with false.
  AutoLock auto_lock(lock_);
  enabled_ = enabled ? 1 : 0;
}

// Writes the partitions first, then the "malloc" totals built from their sums, and finally the
// rates. When disabled it adds no dumps, still reports success and leaves the rate baselines
// alone, so the first dump after enabling averages over the whole gap.
bool PartitionAllocDumpProvider::WriteDump(const DumpArgs& args,
                                           ProcessMemoryDump* dump) {
  {
    // Released before the statistics are gathered, so SetEnabled does not wait for a dump. The
    // saved counters are therefore not protected by it.
    AutoLock auto_lock(lock_);
    if (enabled_ != 1)
      return true;
  }
  PartitionStatsDumper dumper(kRootName, dump);
  // Background is the one level that asks the roots for light statistics.
  const bool background =
      args.level_of_detail == MemoryDumpLevelOfDetail::kBackground;
  const bool light = background;
  const bool detailed =
      !background ||
      FeatureList::IsEnabled(kMallocDumpProviderPopulateDiscardableBytes);
  partition_alloc::GetMallocPartitionRoot()->DumpStats("allocator", light,
                                                       detailed, &dumper);
  // The shim keeps no second ("original") root in this system.
  LeakedPartitionRoot()->DumpStats("leaked", light, detailed, &dumper);

  const uint64_t resident = dumper.resident_bytes();
  const uint64_t active = dumper.active_bytes();
  const uint64_t active_count = dumper.active_count();
  if (!background)
    AddLeakedObjectDumps(&dumper);

  // Without the heap walk, size and virtual size both equal the partitions' resident bytes.
  uint64_t size = resident;
  uint64_t virtual_size = resident;
  uint64_t allocated = active;
  uint64_t objects = active_count;
  // The walk visits the heap entry by entry while holding its lock, so it runs for exactly this
  // level; light dumps and unnamed values skip it. With 1000 resident, 300 committed and 200
  // uncommitted heap bytes, size is 1300 and virtual size 1500.
  if (args.level_of_detail == MemoryDumpLevelOfDetail::kDetailed) {
    const WinHeapStats heap = CollectWinHeapStats(CrtHeap());
    dump->CreateAllocatorDump("malloc/win_heap")
        ->AddScalar("size", "bytes", heap.allocated_bytes);
    size = resident + heap.committed_bytes;
    virtual_size = size + heap.uncommitted_bytes;
    allocated = active + heap.allocated_bytes;
    objects = active_count + heap.allocated_blocks;
  }

  AllocatorDump* malloc_dump = dump->CreateAllocatorDump("malloc");
  malloc_dump->AddScalar("virtual_size", "bytes", virtual_size);
  malloc_dump->AddScalar("size", "bytes", size);
  AllocatorDump* allocated_objects =
      dump->CreateAllocatorDump("malloc/allocated_objects");
  allocated_objects->AddScalar("size", "bytes", allocated);
  // A count of zero is left out, not written as 0.
  if (objects != 0)
    allocated_objects->AddScalar("object_count", "objects", objects);

  // Taking away the partitions' own gap leaves the heap's committed minus allocated bytes.
  // Resident 100, active 120, heap 300 and 200 give 400 - 320 = 80, minus -20, so 100. The signed
  // casts matter because either gap can be negative. Without the heap walk the result is 0 and no
  // dump is written.
  const int64_t waste = static_cast<int64_t>(size - allocated) -
                        static_cast<int64_t>(resident - active);
  if (waste > 0) {
    dump->CreateAllocatorDump("malloc/metadata_fragmentation_caches")
        ->AddScalar("size", "bytes", static_cast<uint64_t>(waste));
  }

  AllocatorDump* partitions = dump->CreateAllocatorDump("malloc/partitions");
  partitions->AddScalar("allocated_objects_size", "bytes", active);
  dump->AddDumpEdge(allocated_objects->id(), partitions->id());

  // With no callback set, both pointers stay null, which is how AddPerMinuteRates knows to skip
  // these records.
  QuarantineStats lud[2] = {};
  AllocatorDump* small_objects = nullptr;
  AllocatorDump* large_objects = nullptr;
  const ExtremeLudStatsCallback& lud_callback = GetExtremeLudStatsCallback();
  if (!lud_callback.is_null()) {
    small_objects =
        dump->CreateAllocatorDump("malloc/extreme_lud/small_objects");
    large_objects =
        dump->CreateAllocatorDump("malloc/extreme_lud/large_objects");
    // Record 0 is small objects and record 1 large ones. The dump array and the saved counters in
    // AddPerMinuteRates use the same order.
    lud_callback.Run(lud);
    for (int i = 0; i < 2; ++i) {
      AllocatorDump* target = i == 0 ? small_objects : large_objects;
      target->AddScalar("count", "objects", lud[i].count);
      target->AddScalar("size_in_bytes", "bytes", lud[i].size_in_bytes);
      target->AddScalar("cumulative_count", "objects", lud[i].cumulative_count);
      target->AddScalar("cumulative_size_in_bytes", "bytes",
                        lud[i].cumulative_size_in_bytes);
      target->AddScalar("quarantine_miss_count", "objects", lud[i].miss_count);
    }
  }
  // Must come after the totals, since it adds to dumps created above and needs the sums of both
  // roots.
  AddPerMinuteRates(dumper.syscall_count(),
                    dumper.cumulative_brp_quarantined_bytes(),
                    dumper.cumulative_brp_quarantined_count(), lud, malloc_dump,
                    partitions, small_objects, large_objects);
  return true;
}

// Writes the change of each cumulative counter since the previous dump as a rate, then stores the
// new values. On the first dump the saved counters are 0 and the interval began at construction.
void PartitionAllocDumpProvider::AddPerMinuteRates(
    uint64_t syscalls,
    uint64_t brp_bytes,
    uint64_t brp_count,
    const QuarantineStats* lud_stats,
    AllocatorDump* malloc_dump,
    AllocatorDump* partitions_dump,
    AllocatorDump* small_objects_dump,
    AllocatorDump* large_objects_dump) {
  const TimeDelta elapsed = clock_->NowTicks() - last_dump_time_;
  double seconds = elapsed.InMicroseconds() / 1e6;
  // An unbounded interval is made truly infinite, so PerMinute divides by infinity and reports 0.
  if (elapsed.is_max())
    seconds = std::numeric_limits<double>::infinity();
  else if (elapsed.is_min())
    seconds = -std::numeric_limits<double>::infinity();

  malloc_dump->AddScalar("syscalls_per_minute", "count",
                         PerMinute(syscalls, last_syscall_count_, seconds));
  partitions_dump->AddScalar(
      "brp_quarantined_bytes_per_minute", "bytes",
      PerMinute(brp_bytes, last_brp_quarantined_bytes_, seconds));
  partitions_dump->AddScalar(
      "brp_quarantined_count_per_minute", "object_count",
      PerMinute(brp_count, last_brp_quarantined_count_, seconds));

  AllocatorDump* const lud_dumps[2] = {small_objects_dump, large_objects_dump};
  for (int i = 0; i < 2; ++i) {
    AllocatorDump* lud_dump = lud_dumps[i];
    if (!lud_dump)
      continue;
    const QuarantineStats& stats = lud_stats[i];
    ClassCounters& last = last_lud_[i];
    lud_dump->AddScalar("bytes_per_minute", "bytes",
                        PerMinute(stats.cumulative_size_in_bytes,
                                  last.cumulative_size, seconds));
    lud_dump->AddScalar(
        "count_per_minute", "object_count",
        PerMinute(stats.cumulative_count, last.cumulative_count, seconds));
    lud_dump->AddScalar("miss_count_per_minute", "object_count",
                        PerMinute(stats.miss_count, last.miss_count, seconds));
    const uint64_t size_change =
        stats.cumulative_size_in_bytes - last.cumulative_size;
    // Guards the division below: when no bytes entered the quarantine since the last dump, the
    // entry is left out. Otherwise, 2000 ms with a weight of 30 and a change of 600 bytes gives
    // 2000 * 30 / 600 = 100.
    if (size_change != 0) {
      const uint64_t elapsed_ms = static_cast<uint64_t>(
          elapsed.is_inf() ? elapsed.InMicroseconds()
                           : elapsed.InMicroseconds() / 1000);
      lud_dump->AddScalar(
          "quarantined_time", "msec",
          elapsed_ms * stats.quarantined_time_weight / size_change);
    }
    // Stored only after this class's rates are written, because they need the old values.
    last.cumulative_size = stats.cumulative_size_in_bytes;
    last.cumulative_count = stats.cumulative_count;
    last.miss_count = stats.miss_count;
  }

  // Replaced last, since the rates above are measured against the old time and counters.
  last_dump_time_ = clock_->NowTicks();
  last_syscall_count_ = syscalls;
  last_brp_quarantined_bytes_ = brp_bytes;
  last_brp_quarantined_count_ = brp_count;
}

}  // namespace base::trace_event
