// One independent heap: size classes in slot spans carved from super pages,
// direct maps for large requests, per-span free lists, the ring of recently
// emptied spans, and the statistics of it all. Every change of a bucket or a
// span happens under the root lock.
#ifndef ALLOCATOR_PARTITION_ROOT_H_
#define ALLOCATOR_PARTITION_ROOT_H_

#include <windows.h>

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "allocator/allocator_lock.h"
#include "allocator/partition_bucket.h"
#include "allocator/partition_page.h"
#include "allocator/scheduler_loop_quarantine.h"

namespace partition_alloc {

class PartitionStatsDumper;
struct PartitionBucketMemoryStats;

constexpr size_t kMaxDirectMapped = 0x7FE00000;
constexpr size_t kMaxAlignment = 0x100000;
constexpr size_t kEmptyRingCapacity = 1024;
constexpr int16_t kEmptyRingSize = 16;

// Flags of the slow path.
enum AllocFlags : uint32_t {
  kReturnNull = 0x01,
  kZeroFill = 0x02,
  kRootAlloc = 0x10,
  kFastPathOnly = 0x20,
  kAlignedAlloc = 0x80,
};

struct PartitionRootOptions {
  bool thread_cache = false;
  size_t thread_cache_index = ~size_t{0};
  bool backup_ref_ptr = false;
  bool use_configurable_pool = false;
  uint32_t extra_slot_bytes = 0;
  SchedulerLoopQuarantineConfig root_branch_config;
  SchedulerLoopQuarantineConfig thread_branch_config;
  SchedulerLoopQuarantineConfig second_root_branch_config;
  bool zero_on_free = false;
  bool trust_free_size = false;
  bool check_free_size = true;
};

struct DirectMapExtent {
  DirectMapExtent* next;
  DirectMapExtent* prev;
  PartitionBucket* bucket;
  uint64_t reservation_size;
  uint64_t alignment_offset;
};

struct PartitionRootStats {
  uint64_t committed_bytes;
  uint64_t max_committed_bytes;
  uint64_t super_page_bytes;
  uint64_t direct_map_bytes;
  uint64_t allocated_bytes;
  uint64_t max_allocated_bytes;
  uint64_t syscall_count;
  uint64_t brp_quarantined_bytes;
  uint64_t brp_quarantined_count;
  uint64_t cumulative_brp_quarantined_bytes;
  uint64_t cumulative_brp_quarantined_count;
  uint64_t empty_dirty_bytes;
};

struct PartitionRoot {
  PartitionRoot() = default;
  explicit PartitionRoot(const PartitionRootOptions& options) { Init(options); }
  PartitionRoot(const PartitionRoot&) = delete;
  PartitionRoot& operator=(const PartitionRoot&) = delete;

  void Init(const PartitionRootOptions& options);

  void* Alloc(size_t size) { return AllocInternal(size, kRootAlloc, 0); }
  void* AllocUnchecked(size_t size) {
    return AllocInternal(size, kRootAlloc | kReturnNull, 0);
  }
  void* AllocZeroed(size_t size) {
    return AllocInternal(size, kRootAlloc | kZeroFill, 0);
  }
  void* AllocZeroedUnchecked(size_t size) {
    return AllocInternal(size, kRootAlloc | kZeroFill | kReturnNull, 0);
  }
  void* AlignedAlloc(size_t alignment, size_t size) {
    return AlignedAllocInternal(alignment, size, kRootAlloc | kAlignedAlloc);
  }
  void* AlignedAllocUnchecked(size_t alignment, size_t size) {
    return AlignedAllocInternal(alignment, size,
                                kRootAlloc | kAlignedAlloc | kReturnNull);
  }
  void* Realloc(void* address, size_t size) {
    return ReallocInternal(address, size, 0);
  }
  void* ReallocUnchecked(void* address, size_t size) {
    return ReallocInternal(address, size, kReturnNull);
  }
  // As Realloc, with the block it gives up (moved or freed by size 0) freed
  // through the quarantine.
  void* ReallocWithQuarantine(void* address, size_t size) {
    return ReallocInternal(address, size, 0, /*quarantine=*/true);
  }

  // Null is ignored; the root is the one that owns the address.
  static void Free(void* address);
  static void FreeOnRoot(PartitionRoot* root, void* address);
  static void FreeWithSize(void* address, size_t size);
  static void FreeWithSizeAndAlignment(void* address,
                                       size_t size,
                                       size_t alignment);
  // Frees that let the slot wait in a quarantine branch first: the
  // thread's when the root has caches and the thread one, else the root's.
  static void FreeWithQuarantine(void* address);
  static void FreeWithSizeWithQuarantine(void* address, size_t size);
  // The bytes the caller may use at `address`; 0 for null.
  static size_t GetUsableSize(void* address);
  static PartitionRoot* FromAddress(uintptr_t address);

  size_t AllocationCapacityFromRequestedSize(size_t size) const;
  // Under the root lock: the totals and, unless `is_light_dump`, a record
  // per valid bucket and per direct map (the first 4096), handed to the
  // dumper after the lock is released. `detailed` computes discardable
  // bytes.
  void DumpStats(const char* partition_name,
                 bool is_light_dump,
                 bool detailed,
                 PartitionStatsDumper* dumper);
  // Decommits ring entries until the empty spans hold at most `target`.
  void DecommitEmptySlotSpans(size_t target);
  PartitionRootStats GetStats() const;
  // Walks every bucket and direct map; for tests and dumps.
  struct BucketStats {
    uint32_t slot_size;
    uint32_t active_spans, full_spans, empty_spans, decommitted_spans;
    uint64_t active_bytes, active_count, resident_bytes;
  };
  bool GetBucketStats(size_t index, BucketStats* stats);

  // The end of a slot whose last backup reference went: the quarantine
  // when it was freed through it, else the free path after its reference
  // step.
  void FreeAfterLastReference(uintptr_t slot, SlotSpanMetadata* span);

  bool IsValid(const SlotSpanMetadata* span) const;
  bool brp_enabled() const { return brp_enabled_; }
  bool thread_cache_enabled() const {
    return thread_cache_enabled_.load(std::memory_order_relaxed);
  }
  size_t thread_cache_index() const { return thread_cache_index_; }
  SchedulerLoopQuarantineRoot& quarantine_root() { return quarantine_root_; }
  SchedulerLoopQuarantineBranch& root_branch() { return root_branch_; }
  SchedulerLoopQuarantineBranch& second_root_branch() {
    return second_root_branch_;
  }
  uint32_t extras() const { return extras_; }
  pool_handle pool() const { return pool_; }
  PartitionBucket* bucket(size_t index) { return &buckets_[index]; }
  SlotSpanMetadata* const* ring() const { return ring_; }
  uint16_t ring_index() const { return ring_index_; }
  uintptr_t metadata_offset() const { return metadata_offset_; }
  PartitionRoot* next_root() const { return next_root_; }

 private:
  friend struct SlotSpanMetadata;
  friend class ThreadCache;
  friend class SchedulerLoopQuarantineBranch;

  void DumpBucketStats(size_t index,
                       bool detailed,
                       PartitionBucketMemoryStats* stats);

  void* AllocInternal(size_t size, uint32_t flags, size_t alignment);
  void* AlignedAllocInternal(size_t alignment, size_t size, uint32_t flags);
  void* ReallocInternal(void* address,
                        size_t size,
                        uint32_t flags,
                        bool quarantine = false);
  // The common end of every allocation: the reference count and zeroing.
  void* FinishAlloc(uintptr_t slot,
                    uint32_t slot_size,
                    size_t usable,
                    uint32_t flags,
                    bool already_zeroed);
  static void FreeImpl(void* address, bool quarantine);
  static void FreeWithSizeImpl(void* address, size_t size, bool quarantine);
  void FreeInSpan(uintptr_t slot,
                  SlotSpanMetadata* span,
                  bool quarantine = false);
  // The reference step of a free in a root with backup reference counts:
  // false when references keep the slot.
  // With `quarantine`, the last release of a kept slot quarantines it.
  bool ReleaseFromAllocator(uintptr_t slot,
                            SlotSpanMetadata* span,
                            bool quarantine);
  void QuarantineSlot(uintptr_t slot, SlotSpanMetadata* span);
  // Steps of a free under the root lock: the allocated bytes and the
  // span's free list.
  void ReturnToSpanLocked(uintptr_t slot, SlotSpanMetadata* span);
  // The same for slots of size classes, each with its first word cleared,
  // under one lock.
  void ReturnSlots(const uintptr_t* slots, size_t count);
  static PartitionRoot* CheckedFreeRoot(uintptr_t slot,
                                        SlotSpanMetadata* span,
                                        pool_handle pool,
                                        size_t size);
  // The free path after the reference step.
  void FreeNoRefCount(uintptr_t slot, SlotSpanMetadata* span);
  [[noreturn]] void ReportDoubleFreeOf(uint32_t ref_count,
                                       uintptr_t slot,
                                       SlotSpanMetadata* span);
  size_t UsableSize(SlotSpanMetadata* span) const;
  static SlotSpanMetadata* SpanOfSlotStart(uintptr_t address,
                                           pool_handle* pool_out);

  // Root lock held on entry and on return (it may be dropped in between).
  uintptr_t SlowPathAlloc(PartitionBucket* bucket,
                          uint32_t flags,
                          size_t raw_size,
                          size_t alignment,
                          SlotSpanMetadata** span_out,
                          bool* already_zeroed);
  SlotSpanMetadata* CarveSlotSpan(PartitionBucket* bucket,
                                  uint32_t flags,
                                  size_t alignment);
  bool ReserveSuperPage(uint32_t flags);
  uintptr_t ProvisionSlot(SlotSpanMetadata* span, uint32_t flags);
  uintptr_t PopFreelist(SlotSpanMetadata* span);
  SlotSpanMetadata* CreateDirectMap(size_t raw_size,
                                    size_t alignment,
                                    uint32_t flags);
  void FreeDirectMap(SlotSpanMetadata* span);
  bool TryReallocDirectMappedInPlace(SlotSpanMetadata* span, size_t size);
  void FreeSlowPath(SlotSpanMetadata* span);
  void DecommitIfStillEmpty(SlotSpanMetadata* span);
  bool Commit(uintptr_t address, size_t length, uint32_t flags);
  size_t SpanCommittedBytes(const SlotSpanMetadata* span) const;
  uintptr_t SpanStart(const SlotSpanMetadata* span) const {
    return SlotSpanStart(span, metadata_offset_);
  }
  void AddCommitted(size_t bytes);
  void AddAllocated(size_t bytes);
  void Lock() { partition_alloc::PartitionLockAcquire(&lock_); }
  void Unlock() { ::ReleaseSRWLockExclusive(&lock_); }

  BucketDistribution distribution_ = BucketDistribution::kNeutral;
  // Cleared for every root with caches when the process exits.
  std::atomic<bool> thread_cache_enabled_ = false;
  size_t thread_cache_index_ = ~size_t{0};
  bool brp_enabled_ = false;
  pool_handle pool_ = kNullPoolHandle;
  uintptr_t pool_base_ = 0;
  uintptr_t pool_mask_ = 0;
  bool zero_on_free_ = false;
  SchedulerLoopQuarantineConfig thread_branch_config_;
  uint32_t extras_ = 0;
  uintptr_t metadata_offset_ = 0;
  bool trust_free_size_ = false;
  bool check_free_size_ = true;
  SRWLOCK lock_ = SRWLOCK_INIT;
  PartitionBucket buckets_[kNumBuckets + 1] = {};
  bool initialized_ = false;

  std::atomic<uint64_t> committed_bytes_ = 0;
  std::atomic<uint64_t> max_committed_bytes_ = 0;
  std::atomic<uint64_t> super_page_bytes_ = 0;
  std::atomic<uint64_t> direct_map_bytes_ = 0;
  std::atomic<uint64_t> allocated_bytes_ = 0;
  std::atomic<uint64_t> max_allocated_bytes_ = 0;
  std::atomic<uint64_t> syscall_count_ = 0;
  std::atomic<uint64_t> brp_quarantined_bytes_ = 0;
  std::atomic<uint64_t> brp_quarantined_count_ = 0;
  std::atomic<uint64_t> cumulative_brp_quarantined_bytes_ = 0;
  std::atomic<uint64_t> cumulative_brp_quarantined_count_ = 0;
  uint64_t empty_dirty_bytes_ = 0;
  uint32_t decommit_shift_ = 3;

  uintptr_t next_super_page_ = 0;
  uintptr_t next_partition_page_ = 0;
  uintptr_t span_area_end_ = 0;
  SuperPageExtentEntry* current_extent_ = nullptr;
  SuperPageExtentEntry* first_extent_ = nullptr;
  DirectMapExtent* direct_map_list_ = nullptr;

  SlotSpanMetadata* ring_[kEmptyRingCapacity] = {};
  uint16_t ring_index_ = 0;
  int16_t ring_size_ = kEmptyRingSize;
  uintptr_t inverted_self_ = 0;
  SRWLOCK thread_cache_creation_lock_ = SRWLOCK_INIT;
  // Links of the process-wide list of roots.
  PartitionRoot* next_root_ = nullptr;
  PartitionRoot* prev_root_ = nullptr;
  SchedulerLoopQuarantineRoot quarantine_root_{this};
  SchedulerLoopQuarantineBranch root_branch_{this, nullptr};
  SchedulerLoopQuarantineBranch second_root_branch_{this, nullptr};
};

// The root the allocator's own containers come from.
PartitionRoot* InternalPartitionRoot();

// Every initialised root, newest first. Walk it holding the lock (taken
// with PartitionLockAcquire); a root's own lock is never taken inside it.
struct PartitionRootList {
  SRWLOCK lock = SRWLOCK_INIT;
  PartitionRoot* head = nullptr;
};
PartitionRootList& GetPartitionRootList();
// Whether any root has finished its initialisation.
bool IsAnyPartitionRootInitialized();

}  // namespace partition_alloc

#endif  // ALLOCATOR_PARTITION_ROOT_H_
