// The heap dump provider: the partitions of the allocator (the malloc root,
// the shim's original root when it has one, the leaked root) with their
// buckets and thread caches, and the C runtime's Windows heap, as allocator
// dumps under "malloc".
#ifndef BASE_TRACE_EVENT_PARTITION_ALLOC_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_PARTITION_ALLOC_DUMP_PROVIDER_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "allocator/partition_root.h"
#include "allocator/partition_stats.h"
#include "allocator/raw_ptr.h"
#include "base/feature_list.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {
class TickClock;
}

namespace base::trace_event {

class AllocatorDump;
class ProcessMemoryDump;

BASE_DECLARE_FEATURE(kMallocDumpProviderPopulateDiscardableBytes);

struct WinHeapStats {
  uint64_t committed_bytes = 0;
  uint64_t uncommitted_bytes = 0;
  uint64_t allocated_bytes = 0;
  uint64_t allocated_blocks = 0;
};

// Walks `heap` under its own lock.
WinHeapStats CollectWinHeapStats(HANDLE heap);

// One class (small or large objects) of the extreme-LUD quarantine.
struct QuarantineStats {
  uint64_t size_in_bytes = 0;
  uint64_t count = 0;
  uint64_t cumulative_size_in_bytes = 0;
  uint64_t cumulative_count = 0;
  uint64_t miss_count = 0;
  // Bytes weighted by their time in the quarantine, read only for the
  // "quarantined_time" rate.
  uint64_t quarantined_time_weight = 0;
};

// Fills two records, small objects first. Empty unless a quarantine sets it;
// none of this system's does.
using ExtremeLudStatsCallback = RepeatingCallback<void(QuarantineStats*)>;
ExtremeLudStatsCallback& GetExtremeLudStatsCallback();

// Objects deliberately leaked, by id; nothing in this system adds to it.
std::unordered_map<uint32_t, uint64_t>& GetLeakedObjectRegistry();

// A root that nothing allocates from, created on the first dump.
partition_alloc::PartitionRoot* LeakedPartitionRoot();

// Names the allocator's records of one dump and sums them over the
// partitions.
class PartitionStatsDumper : public partition_alloc::PartitionStatsDumper {
 public:
  PartitionStatsDumper(const char* root_name, ProcessMemoryDump* dump);

  void DumpTotals(const char* partition_name,
                  const partition_alloc::PartitionMemoryStats& stats) override;
  void DumpBucket(
      const char* partition_name,
      const partition_alloc::PartitionBucketMemoryStats& stats) override;
  void DumpLeakedObject(uint32_t id, uint64_t size) override;

  uint64_t resident_bytes() const { return resident_bytes_; }
  uint64_t active_bytes() const { return active_bytes_; }
  uint64_t active_count() const { return active_count_; }
  uint64_t syscall_count() const { return syscall_count_; }
  uint64_t cumulative_brp_quarantined_bytes() const {
    return cumulative_brp_quarantined_bytes_;
  }
  uint64_t cumulative_brp_quarantined_count() const {
    return cumulative_brp_quarantined_count_;
  }

 private:
  std::string PartitionDumpName(const char* partition_name) const;

  const char* const root_name_;
  partition_alloc::raw_ptr<ProcessMemoryDump> dump_;
  uint64_t direct_map_count_ = 0;
  uint64_t resident_bytes_ = 0;
  uint64_t active_bytes_ = 0;
  uint64_t active_count_ = 0;
  uint64_t syscall_count_ = 0;
  uint64_t cumulative_brp_quarantined_bytes_ = 0;
  uint64_t cumulative_brp_quarantined_count_ = 0;
};

class PartitionAllocDumpProvider : public DumpProvider {
 public:
  // Disabled until `SetEnabled(true)`; `clock` (the default tick clock when
  // null) times the per-minute rates, and the first dump's rates count from
  // construction.
  explicit PartitionAllocDumpProvider(const TickClock* clock = nullptr);
  PartitionAllocDumpProvider(const PartitionAllocDumpProvider&) = delete;
  PartitionAllocDumpProvider& operator=(const PartitionAllocDumpProvider&) =
      delete;
  ~PartitionAllocDumpProvider() override;

  void SetEnabled(bool enabled);

  // Always true. Two dumps of one provider must not run at once.
  bool WriteDump(const DumpArgs& args, ProcessMemoryDump* dump) override;

 private:
  struct ClassCounters {
    uint64_t cumulative_size = 0;
    uint64_t cumulative_count = 0;
    uint64_t miss_count = 0;
  };

  void AddPerMinuteRates(uint64_t syscalls,
                         uint64_t brp_bytes,
                         uint64_t brp_count,
                         const QuarantineStats* lud_stats,
                         AllocatorDump* malloc_dump,
                         AllocatorDump* partitions_dump,
                         AllocatorDump* small_objects_dump,
                         AllocatorDump* large_objects_dump);

  Lock lock_;
  uint8_t enabled_ = 0;
  const TickClock* const clock_;
  TimeTicks last_dump_time_;
  uint64_t last_syscall_count_ = 0;
  uint64_t last_brp_quarantined_bytes_ = 0;
  uint64_t last_brp_quarantined_count_ = 0;
  ClassCounters last_lud_[2];
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_PARTITION_ALLOC_DUMP_PROVIDER_H_
