/*
 * Allocates and frees the slots of a PartitionRoot. An allocation maps its size to a bucket, tries
 * the thread cache, then under the root lock pops the active span's free list or enters
 * SlowPathAlloc, which reuses a span, carves a new one or makes a direct map. A free finds span
 * and root from the address, drops the allocator's hold on the reference count if the root keeps
 * one, and passes the slot to a quarantine, the thread cache or its span. Span lists and the
 * empty-span ring change under the root lock, which the direct-map helpers drop and retake.
 */
#include "allocator/partition_root.h"

#include <string.h>

#include <algorithm>
#include <bit>

#include "allocator/page_allocator.h"
#include "allocator/partition_alloc_check.h"
#include "allocator/partition_alloc_report.h"
#include "allocator/partition_slot_lookup.h"
#include "allocator/ref_count.h"
#include "allocator/thread_cache.h"

namespace partition_alloc {

namespace {

// The span area ends one 16 KiB partition page short of the 2 MiB super page. With the first page
// also kept back, 126 of the 128 partition pages can hold spans.
constexpr size_t kSpanAreaEnd = 0x1FC000;
constexpr size_t kMetadataPageSize = kSystemPageSize;

size_t RoundUp(size_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// A failed exchange reloads seen, so the loop ends either when this value is stored or when
// another thread has stored one at least as large.
void RaiseMax(std::atomic<uint64_t>& max, uint64_t value) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (seen < value &&
         !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

SuperPageExtentEntry* ExtentOf(const SlotSpanMetadata* span) {
  return reinterpret_cast<SuperPageExtentEntry*>(
      reinterpret_cast<uintptr_t>(span) & ~uintptr_t{kSystemPageSize - 1});
}

// A direct map keeps its span, raw size, bucket and extent in consecutive
// metadata entries.
PartitionBucket* DirectMapBucket(SlotSpanMetadata* span) {
  return reinterpret_cast<PartitionBucket*>(span + 2);
}
DirectMapExtent* DirectMapExtentOf(SlotSpanMetadata* span) {
  return reinterpret_cast<DirectMapExtent*>(span + 4);
}
// Counted from the span, the bucket fills entries 2 and 3 and the extent entries 4 and 5. A bucket
// grown past two entries would run into the extent.
static_assert(sizeof(PartitionBucket) <= 2 * kMetadataEntrySize);
static_assert(sizeof(DirectMapExtent) <= 2 * kMetadataEntrySize);

// The result is at least 1, which BucketIndexForSize needs. A size so large that adding the extras
// wraps comes out below size and trips the check.
size_t RawSizeFor(size_t size, uint32_t extras) {
  size_t raw = size + extras;
  PA_CHECK(raw >= size);
  if (size == 0)
    ++raw;
  // With a reference count (extras), a 16-byte slot would keep it where a
  // free slot's free-list entry lies; such slots start at 32 bytes.
  if (extras && raw <= 16)
    raw = 17;
  return raw;
}

// Constant-initialised: roots are made before any constructor runs.
constinit PartitionRootList g_root_list;
constinit std::atomic<bool> g_any_root_initialized = false;

void CommitRefCountTable(uintptr_t super_page) {
  PA_CHECK(TrySetSystemPagesAccess(super_page + kRefCountTableOffset,
                                   kSystemPageSize,
                                   PageAccessibility::kReadWrite));
}

}  // namespace

// Sets the root up once; a later call returns and ignores its options. The pool is settled first
// because pool_base_, pool_mask_ and metadata_offset_ derive from it, and initialized_ is set only
// when the rest is in place.
void PartitionRoot::Init(const PartitionRootOptions& options) {
  Lock();
  if (initialized_) {
    Unlock();
    return;
  }
  if (!IsPartitionAddressSpaceInitialized())
    InitializePartitionAddressSpace();
  pool_ = kNullPoolHandle;
  // While the configurable base is still all ones, the request is passed over and the root falls
  // through to the BRP or regular pool.
  if (options.use_configurable_pool &&
      internal::g_pools.configurable_base != ~uintptr_t{0}) {
    PA_CHECK(!options.backup_ref_ptr);
    pool_ = kConfigurablePoolHandle;
  }
  zero_on_free_ = options.zero_on_free;
  root_branch_.Configure(&quarantine_root_, options.root_branch_config);
  second_root_branch_.Configure(&quarantine_root_,
                                options.second_root_branch_config);
  thread_branch_config_ = options.thread_branch_config;
  extras_ = 0;
  if (options.backup_ref_ptr) {
    PA_CHECK(pool_ == kNullPoolHandle);
    brp_enabled_ = true;
    extras_ = kRefCountSize + options.extra_slot_bytes;
    PA_CHECK(extras_ >= options.extra_slot_bytes);
    pool_ = kBRPPoolHandle;
  }
  if (pool_ == kNullPoolHandle)
    pool_ = kRegularPoolHandle;
  pool_base_ = PoolBase(pool_);
  pool_mask_ = PoolMask(pool_);
  buckets_[kDirectMapBucketIndex] = {};
  // This head stays the sentinel for good: each direct map carries its own bucket, and
  // SlowPathAlloc links the span there. A direct-map request therefore misses the free-list fast
  // path every time.
  buckets_[kDirectMapBucketIndex].active_head = SentinelSpan();
  inverted_self_ = ~reinterpret_cast<uintptr_t>(this);
  for (size_t i = 0; i < kNumBuckets; ++i)
    buckets_[i].Init(BucketSlotSize(i));
  ThreadCache::EnsureStorage();
  thread_cache_index_ = options.thread_cache_index;
  if (options.thread_cache)
    PA_CHECK(thread_cache_index_ < kThreadCacheIndices);
  PA_CHECK(pool_ < kNumPools);
  metadata_offset_ = internal::g_pools.metadata_offset[pool_];
  // The list lock is taken while the root lock is held. Code that took the two in the opposite
  // order could deadlock with this.
  PartitionRootList& list = GetPartitionRootList();
  PartitionLockAcquire(&list.lock);
  next_root_ = list.head;
  if (list.head)
    list.head->prev_root_ = this;
  list.head = this;
  ::ReleaseSRWLockExclusive(&list.lock);
  trust_free_size_ = options.trust_free_size;
  check_free_size_ = options.check_free_size;
  initialized_ = true;
  Unlock();
  g_any_root_initialized.store(true, std::memory_order_release);
  // Registration may allocate (the process-exit callback), so it runs
  // after the root lock is released.
  if (options.thread_cache) {
    ThreadCache::RegisterRoot(this);
    // Set after registration, so that no thread uses a cache for a root not yet registered. Until
    // then allocations and frees go through the root lock.
    thread_cache_enabled_.store(true, std::memory_order_release);
  }
}

// The first word of the metadata page names the root, and that root must hold the bitwise NOT of
// its own address. A null word gives false before inverted_self_ is read.
bool PartitionRoot::IsValid(const SlotSpanMetadata* span) const {
  auto* root = *reinterpret_cast<PartitionRoot* const*>(ExtentOf(span));
  return root && (root->inverted_self_ ^ reinterpret_cast<uintptr_t>(root)) ==
                     ~uintptr_t{0};
}

PartitionRoot* PartitionRoot::FromAddress(uintptr_t address) {
  pool_handle pool = GetPool(address);
  if (pool == kNullPoolHandle)
    ReportNotInAllocation(address, pool);
  return *reinterpret_cast<PartitionRoot**>(MetadataPage(address, pool));
}

void PartitionRoot::AddCommitted(size_t bytes) {
  uint64_t now = committed_bytes_.fetch_add(bytes) + bytes;
  RaiseMax(max_committed_bytes_, now);
}

void PartitionRoot::AddAllocated(size_t bytes) {
  uint64_t now = allocated_bytes_.fetch_add(bytes) + bytes;
  RaiseMax(max_allocated_bytes_, now);
}

// Counts provisioned slots, rounded up to whole system pages: 85 slots of 48 bytes are 4080 bytes,
// so 4096. A decommitted span has unprovisioned() at 0 and would look fully committed, so ask
// before that is set.
size_t PartitionRoot::SpanCommittedBytes(const SlotSpanMetadata* span) const {
  const PartitionBucket* bucket = span->bucket;
  return RoundUp(size_t{bucket->slot_size} *
                     (bucket->slots_per_span() - span->unprovisioned()),
                 kSystemPageSize);
}

// The span must have a free slot, and the caller raises the allocated count. The link is decoded
// before both words are cleared; the clearing also keeps a direct map's slot all zero, which
// SlowPathAlloc reports as already_zeroed.
uintptr_t PartitionRoot::PopFreelist(SlotSpanMetadata* span) {
  const uintptr_t slot = span->freelist_head;
  span->freelist_head =
      DecodeFreelistNext(slot, span->bucket->slot_size, true);
  auto* entry = reinterpret_cast<FreelistEntry*>(slot);
  entry->encoded_next = 0;
  entry->shadow = 0;
  return slot;
}

// Returns null only with the root lock released. The bucket comes from the raw size, and the span
// may come back from SlowPathAlloc as a different one than the active head read here.
void* PartitionRoot::AllocInternal(size_t size,
                                   uint32_t flags,
                                   size_t alignment) {
  const size_t raw = RawSizeFor(size, extras_);
  const size_t index = BucketIndexForSize(raw, distribution_);
  PA_CHECK(index <= kDirectMapBucketIndex);
  ThreadCache* cache = nullptr;
  // Cached slots promise no more than partition-page alignment, so larger alignments skip the
  // cache.
  if (thread_cache_enabled_.load(std::memory_order_relaxed) &&
      alignment <= kPartitionPageSize) {
    cache = ThreadCache::TryGet(this);
  }
  if (cache) {
    if (const uintptr_t slot = cache->Alloc(index)) {
      const uint32_t slot_size = buckets_[index].slot_size;
      cache->RecordAllocation(slot_size - extras_);
      return FinishAlloc(slot, slot_size, slot_size - extras_, flags, false);
    }
  }
  Lock();
  PartitionBucket* bucket = &buckets_[index];
  SlotSpanMetadata* span = bucket->active_head;
  uintptr_t slot;
  bool already_zeroed = false;
  if (alignment <= kPartitionPageSize && span->freelist_head) {
    PA_CHECK(IsValid(span));
    slot = PopFreelist(span);
    span->set_allocated(span->allocated() + 1);
  } else {
    slot = SlowPathAlloc(bucket, flags, raw,
                         std::max(alignment, kPartitionPageSize), &span,
                         &already_zeroed);
    if (!slot) {
      Unlock();
      return nullptr;
    }
    PA_CHECK(IsValid(span));
  }
  // Read through the span, not through bucket: a direct map has its own bucket, and the shared
  // entry at index 111 has a slot size of 0.
  const uint32_t slot_size = span->bucket->slot_size;
  const size_t usable =
      (span->can_store_raw_size() ? span->raw_size_word() : slot_size) -
      extras_;
  Unlock();
  AddAllocated(slot_size);
  if (cache)
    cache->RecordAllocation(usable);
  return FinishAlloc(slot, slot_size, usable, flags, already_zeroed);
}

// Marks the slot as held by the allocator before the caller can see it. The fill covers only the
// usable bytes and leaves the extras alone, and it is skipped when the slot comes from freshly
// committed pages.
void* PartitionRoot::FinishAlloc(uintptr_t slot,
                                 uint32_t slot_size,
                                 size_t usable,
                                 uint32_t flags,
                                 bool already_zeroed) {
  if (brp_enabled_) {
    RefCountPointer(slot, slot_size)
        ->store(kRefCountHeldByAllocator, std::memory_order_release);
  }
  if ((flags & kZeroFill) && !already_zeroed)
    memset(reinterpret_cast<void*>(slot), 0, usable);
  return reinterpret_cast<void*>(slot);
}

// Runs with the root lock held and returns with it held, also when it returns 0; the fatal paths
// release it first. It prefers active spans, then empty ones that are still committed, then
// decommitted ones, and carves a new span last. kFastPathOnly gives up before the decommitted,
// new-span and direct-map steps.
uintptr_t PartitionRoot::SlowPathAlloc(PartitionBucket* bucket,
                                       uint32_t flags,
                                       size_t raw_size,
                                       size_t alignment,
                                       SlotSpanMetadata** span_out,
                                       bool* already_zeroed) {
  *already_zeroed = false;
  SlotSpanMetadata* span = nullptr;
  if (bucket == &buckets_[kDirectMapBucketIndex]) {
    if (flags & kFastPathOnly)
      return 0;
    span = CreateDirectMap(raw_size, alignment, flags);
    if (!span)
      return 0;
    *already_zeroed = true;
  } else {
    // Existing spans are only known to start on a partition page, so a larger alignment goes
    // straight to carving a new span.
    if (alignment <= kPartitionPageSize) {
      if (bucket->SetNewActiveSlotSpan()) {
        span = bucket->active_head;
      } else {
        // DecommitIfStillEmpty does not move a span between lists, so the empty list may hold
        // spans that have lost their memory since. Those have no free list and are passed on to
        // the decommitted list here.
        while (bucket->empty_head) {
          SlotSpanMetadata* candidate = bucket->empty_head;
          bucket->empty_head = candidate->next;
          candidate->next = nullptr;
          if (candidate->freelist_head) {
            // Undoes what FreeSlowPath counted when the span became empty.
            ExtentOf(candidate)->nonempty_slot_spans++;
            empty_dirty_bytes_ -= SpanCommittedBytes(candidate);
            span = candidate;
            break;
          }
          candidate->next = bucket->decommitted_head;
          bucket->decommitted_head = candidate;
        }
        if (!span && bucket->decommitted_head) {
          if (flags & kFastPathOnly)
            return 0;
          span = bucket->decommitted_head;
          bucket->decommitted_head = span->next;
          // Decommitting left this at 0. Restoring the full count lets ProvisionSlot hand the
          // slots out again from the start of the span.
          span->set_unprovisioned(bucket->slots_per_span());
          ExtentOf(span)->nonempty_slot_spans++;
          span->next = nullptr;
          *already_zeroed = true;
        }
      }
    }
    if (!span) {
      if (flags & kFastPathOnly)
        return 0;
      span = CarveSlotSpan(bucket, flags, alignment);
      if (span)
        *already_zeroed = true;
    }
    if (!span) {
      if (flags & kReturnNull)
        return 0;
      Unlock();
      ReportOutOfMemory(this, raw_size);
    }
  }

  PartitionBucket* owner = span->bucket;
  // SetNewActiveSlotSpan may already have put the span at the head; linking it again would make it
  // point to itself. The sentinel becomes null, because list walks end at null.
  if (owner->active_head != span) {
    SlotSpanMetadata* head = owner->active_head;
    span->next = head == SentinelSpan() ? nullptr : head;
    owner->active_head = span;
  }
  *span_out = span;
  if (span->can_store_raw_size())
    span->raw_size_word() = raw_size;
  if (span->freelist_head) {
    uintptr_t slot = PopFreelist(span);
    span->set_allocated(span->allocated() + 1);
    return slot;
  }
  return ProvisionSlot(span, flags);
}

// Asks for the address right after the previous super page, then points the carving cursor at the
// second partition page. Whatever was left uncarved in the previous super page is given up.
bool PartitionRoot::ReserveSuperPage(uint32_t flags) {
  const uintptr_t super_page = AddressPoolManager::Get().Reserve(
      pool_, next_super_page_, kSuperPageSize);
  if (!super_page) {
    if (flags & kReturnNull)
      return false;
    Unlock();
    ReportReservationFailure(this, kSuperPageSize);
  }
  *ReservationOffsetEntry(pool_, super_page) = kOffsetTagNormalBuckets;
  super_page_bytes_.fetch_add(kSuperPageSize);
  next_super_page_ = super_page + kSuperPageSize;
  next_partition_page_ = super_page + kPartitionPageSize;
  span_area_end_ = super_page + kSpanAreaEnd;
  const uintptr_t metadata = MetadataPage(super_page, pool_);
  syscall_count_.fetch_add(1);
  if (!TrySetSystemPagesAccess(metadata, kMetadataPageSize,
                               PageAccessibility::kReadWrite)) {
    Unlock();
    ReportCommitFailure(this, kMetadataPageSize);
  }
  if (brp_enabled_) {
    syscall_count_.fetch_add(1);
    CommitRefCountTable(super_page);
  }
  auto* extent = reinterpret_cast<SuperPageExtentEntry*>(metadata);
  // IsValid and the free path find the root through this first word, so it must be set before any
  // span of the super page is used.
  extent->root = this;
  extent->next = nullptr;
  extent->consecutive_super_pages = 1;
  extent->nonempty_slot_spans = 0;
  if (current_extent_)
    current_extent_->next = extent;
  else
    first_extent_ = extent;
  current_extent_ = extent;
  return true;
}

// Hands out address space and metadata only; the memory of the slots is committed later by
// ProvisionSlot. Returns null only when ReserveSuperPage does, which takes kReturnNull.
SlotSpanMetadata* PartitionRoot::CarveSlotSpan(PartitionBucket* bucket,
                                               uint32_t flags,
                                               size_t alignment) {
  const size_t span_bytes = bucket->span_bytes();
  uintptr_t start = RoundUp(next_partition_page_, alignment);
  if (start + span_bytes > span_area_end_) {
    // These records put the slot and span sizes in the stack frame, where a crash dump taken
    // during the reservation shows them.
    StackRecord records[2];
    MakeStackRecord(&records[0], "slotsize", bucket->slot_size);
    MakeStackRecord(&records[1], "spansize", span_bytes);
    KeepOnStack(records);
    if (!ReserveSuperPage(flags))
      return nullptr;
    start = RoundUp(next_partition_page_, alignment);
    // A fresh super page must fit the span. The largest, 0xF0000 bytes, would end at 0x1F0000 even
    // with 1 MiB alignment, below 0x1FC000.
    PA_CHECK(start + span_bytes <= span_area_end_);
  }
  // Pages passed over for alignment are marked: from 0x4000 to a start at 0x10000 there are three.
  for (uintptr_t page = next_partition_page_; page < start;
       page += kPartitionPageSize) {
    MetadataEntry(page, pool_)->offset |= SlotSpanMetadata::kSkippedBit;
  }
  next_partition_page_ = start + span_bytes;
  SlotSpanMetadata* span = MetadataEntry(start, pool_);
  span->Init(bucket);
  PA_CHECK(bucket->slots_per_span() <= kMaxSlotsPerSlotSpan);
  span->set_unprovisioned(bucket->slots_per_span());
  ExtentOf(span)->nonempty_slot_spans++;
  span->next = nullptr;
  // Each page records its distance to the first, which SpanOfAddress subtracts. The largest span
  // has 60 partition pages, so the distance reaches 59 and fits the 6 bits below the in-use flag.
  for (size_t i = 0; i < span_bytes / kPartitionPageSize; ++i) {
    SlotSpanMetadata* entry = span + i;
    entry->offset = static_cast<uint8_t>(
        (entry->offset & SlotSpanMetadata::kSkippedBit) |
        SlotSpanMetadata::kInUseBit | i);
  }
  return span;
}

bool PartitionRoot::Commit(uintptr_t address,
                           size_t length,
                           [[maybe_unused]] uint32_t flags) {
  if (TrySetSystemPagesAccess(address, length, PageAccessibility::kReadWrite))
    return true;
  // Memory held by empty spans may be what the system is missing.
  DecommitEmptySlotSpans(0);
  if (TrySetSystemPagesAccess(address, length, PageAccessibility::kReadWrite))
    return true;
  return false;
}

// Called when the span has no free slot, so every provisioned slot is allocated and allocated() is
// also the index of the next new slot. If the commit fails under kReturnNull, the counts stay as
// they were.
uintptr_t PartitionRoot::ProvisionSlot(SlotSpanMetadata* span,
                                       uint32_t flags) {
  PartitionBucket* bucket = span->bucket;
  const size_t size = bucket->slot_size;
  syscall_count_.fetch_add(1);
  const uintptr_t slot = SpanStart(span) + span->allocated() * size;
  // Rounding up skips the page that the previous provisioning already committed. For 48-byte slots
  // the first call commits 4096 bytes and yields 85 slots; the next slot starts at 4080, so the
  // second call commits from 4096 to 8192.
  const uintptr_t commit_start = RoundUp(slot, kSystemPageSize);
  const uintptr_t commit_end = RoundUp(slot + size, kSystemPageSize);
  if (commit_end > commit_start) {
    if (!Commit(commit_start, commit_end - commit_start, flags)) {
      if (flags & kReturnNull)
        return 0;
      Unlock();
      ReportCommitFailure(this, size);
    }
    AddCommitted(commit_end - commit_start);
  }
  span->set_allocated(span->allocated() + 1);
  size_t whole = (commit_end - slot) / size;
  whole = std::min<size_t>(std::max<size_t>(whole, 1), span->unprovisioned());
  span->set_unprovisioned(span->unprovisioned() - static_cast<uint32_t>(whole));
  if (whole > 1) {
    // The slot returned to the caller stays off the list. The others are chained in address order,
    // so the list counts as sorted, and the last one gets 0 as its end.
    for (size_t i = 1; i < whole; ++i) {
      const uintptr_t free_slot = slot + i * size;
      WriteFreelistEntry(free_slot, i + 1 < whole ? free_slot + size : 0);
    }
    span->freelist_head = slot + size;
  }
  span->flags |= SlotSpanMetadata::kSortedBit;
  return slot;
}

// Accepts nothing but the exact start of a slot. An address outside the pools, in a super page
// with another tag, or inside a slot ends in ReportNotInAllocation.
SlotSpanMetadata* PartitionRoot::SpanOfSlotStart(uintptr_t address,
                                                 pool_handle* pool_out) {
  const pool_handle pool = GetPool(address);
  if (pool == kNullPoolHandle)
    ReportNotInAllocation(address, pool);
  const uint16_t tag = *ReservationOffsetEntry(pool, address);
  // Only the first super page of a direct map holds its slot start.
  if (tag != kOffsetTagNormalBuckets && tag != 0)
    ReportNotInAllocation(address, pool);
  const SlotStartAndSize slot = GetSlotStartAndSize(address, pool, tag);
  if (slot.slot_start != address)
    ReportNotInAllocation(address, pool);
  *pool_out = pool;
  return slot.span;
}

void PartitionRoot::Free(void* address) {
  FreeImpl(address, false);
}

void PartitionRoot::FreeWithQuarantine(void* address) {
  FreeImpl(address, true);
}

void PartitionRoot::FreeImpl(void* address, bool quarantine) {
  if (!address)
    return;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(address);
  pool_handle pool;
  SlotSpanMetadata* span = SpanOfSlotStart(slot, &pool);
  auto* root = *reinterpret_cast<PartitionRoot**>(MetadataPage(slot, pool));
  root->FreeInSpan(slot, span, quarantine);
}

// Takes the root from the caller instead of the metadata, so the address must belong to that root.
// The address itself is still checked as a slot start.
void PartitionRoot::FreeOnRoot(PartitionRoot* root, void* address) {
  if (!address)
    return;
  pool_handle pool;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(address);
  root->FreeInSpan(slot, SpanOfSlotStart(slot, &pool));
}

// The size is compared only when the root both trusts and checks it. Sizes above kMaxBucketed are
// left out, because a direct map's bucket does not lie in buckets_.
PartitionRoot* PartitionRoot::CheckedFreeRoot(uintptr_t slot,
                                              SlotSpanMetadata* span,
                                              pool_handle pool,
                                              size_t size) {
  auto* root = *reinterpret_cast<PartitionRoot**>(MetadataPage(slot, pool));
  if (root->trust_free_size_) {
    const size_t raw = RawSizeFor(size, root->extras_);
    if (raw <= kMaxBucketed && root->check_free_size_) {
      const size_t index = BucketIndexForSize(raw, root->distribution_);
      PA_CHECK(span->bucket == &root->buckets_[index]);
      PA_CHECK(span->bucket->slot_size == BucketSlotSize(index));
    }
  }
  return root;
}

void PartitionRoot::FreeWithSize(void* address, size_t size) {
  FreeWithSizeImpl(address, size, false);
}

void PartitionRoot::FreeWithSizeWithQuarantine(void* address, size_t size) {
  FreeWithSizeImpl(address, size, true);
}

void PartitionRoot::FreeWithSizeImpl(void* address,
                                     size_t size,
                                     bool quarantine) {
  if (!address)
    return;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(address);
  pool_handle pool;
  SlotSpanMetadata* span = SpanOfSlotStart(slot, &pool);
  CheckedFreeRoot(slot, span, pool, size)->FreeInSpan(slot, span, quarantine);
}

// A direct map's bucket lies in its metadata, so its distance from buckets_ would mean nothing,
// and the fixed index is used. The root's own branch serves threads that have no cache.
void PartitionRoot::QuarantineSlot(uintptr_t slot, SlotSpanMetadata* span) {
  PartitionBucket* bucket = span->bucket;
  const size_t index = bucket->is_direct_mapped()
                           ? kDirectMapBucketIndex
                           : static_cast<size_t>(bucket - buckets_);
  SchedulerLoopQuarantineBranch* branch = &root_branch_;
  if (thread_cache_enabled_.load(std::memory_order_relaxed)) {
    if (ThreadCache* cache = ThreadCache::Get(thread_cache_index_))
      branch = &cache->branch();
  }
  branch->Quarantine(slot, span, index, bucket->slot_size);
}

// Repeats the rounding of AlignedAllocInternal, so that the size check sees the bucket really
// used. With no extras, 100 bytes aligned to 64 came from the 128-byte bucket; the plain size
// would name the 112-byte one.
void PartitionRoot::FreeWithSizeAndAlignment(void* address,
                                             size_t size,
                                             size_t alignment) {
  if (!address)
    return;
  auto* root = FromAddress(reinterpret_cast<uintptr_t>(address));
  if (root->trust_free_size_) {
    PA_CHECK(alignment && (alignment & (alignment - 1)) == 0 &&
             alignment <= kMaxAlignment);
    if (alignment > 16 && alignment <= kPartitionPageSize) {
      const size_t raw = RawSizeFor(size, root->extras_);
      size_t request = raw < alignment ? alignment : std::bit_ceil(raw);
      PA_CHECK(request >= raw);
      size = request - root->extras_;
    }
  }
  FreeWithSize(address, size);
}

size_t PartitionRoot::UsableSize(SlotSpanMetadata* span) const {
  return (span->can_store_raw_size() ? span->raw_size_word()
                                     : span->bucket->slot_size) -
         extras_;
}

// When references remain, ReleaseFromAllocator returns false and the slot is left alone;
// FreeAfterLastReference finishes the free later.
void PartitionRoot::FreeInSpan(uintptr_t slot,
                               SlotSpanMetadata* span,
                               bool quarantine) {
  if (brp_enabled_ && !ReleaseFromAllocator(slot, span, quarantine))
    return;
  if (quarantine)
    QuarantineSlot(slot, span);
  else
    FreeNoRefCount(slot, span);
}

// Drops the allocator's hold and returns true if nobody else refers to the slot. The bits of
// 0x7FFFFFFE stand for references still held; if the hold was already gone, the slot was freed
// before.
bool PartitionRoot::ReleaseFromAllocator(uintptr_t slot,
                                         SlotSpanMetadata* span,
                                         bool quarantine) {
  const uint32_t slot_size = span->bucket->slot_size;
  std::atomic<uint32_t>* word = RefCountPointer(slot, slot_size);
  // The poison has to be written before the hold is dropped. After that, another thread may
  // release the last reference and the slot may be in use again.
  const uint32_t before = word->load(std::memory_order_acquire);
  // A slot still pointed at is poisoned until its last reference goes.
  if ((before & 0x7FFFFFFF) != kRefCountHeldByAllocator)
    memset(reinterpret_cast<void*>(slot), 0xEF, UsableSize(span));
  uint32_t seen = before;
  uint32_t released;
  do {
    released = seen & ~kRefCountHeldByAllocator;
    // Leaves a note for FreeAfterLastReference to send the slot through the quarantine.
    if (quarantine && (seen & 0x7FFFFFFE))
      released |= kRefCountQuarantineBit;
  } while (!word->compare_exchange_weak(seen, released,
                                        std::memory_order_acq_rel));
  if (!(seen & kRefCountHeldByAllocator))
    ReportDoubleFreeOf(seen, slot, span);
  if (!(seen & 0x7FFFFFFE))
    return true;
  // References appeared while the slot was being freed.
  PA_CHECK(before & 0x7FFFFFFE);
  // The first pair goes down again in FreeAfterLastReference; the cumulative pair only grows here.
  brp_quarantined_bytes_.fetch_add(slot_size);
  brp_quarantined_count_.fetch_add(1);
  cumulative_brp_quarantined_bytes_.fetch_add(slot_size);
  cumulative_brp_quarantined_count_.fetch_add(1);
  return false;
}

// Completes a free that ReleaseFromAllocator put off. The quarantine bit is cleared as it is read,
// so the choice made at the time of the free is used once.
void PartitionRoot::FreeAfterLastReference(uintptr_t slot,
                                           SlotSpanMetadata* span) {
  const uint32_t slot_size = span->bucket->slot_size;
  brp_quarantined_bytes_.fetch_sub(slot_size);
  brp_quarantined_count_.fetch_sub(1);
  std::atomic<uint32_t>* word = RefCountPointer(slot, slot_size);
  const uint32_t old =
      word->fetch_and(~kRefCountQuarantineBit, std::memory_order_acq_rel);
  if (old & kRefCountQuarantineBit)
    QuarantineSlot(slot, span);
  else
    FreeNoRefCount(slot, span);
}

// Searches this thread's cache and then the span's free list, to report where the slot lies. Both
// walks stop after the recorded number of entries, so a list that loops still ends.
void PartitionRoot::ReportDoubleFreeOf(uint32_t ref_count,
                                       uintptr_t slot,
                                       SlotSpanMetadata* span) {
  // Held for good, so that no thread changes the span while the process
  // ends.
  Lock();
  PartitionBucket* bucket = span->bucket;
  ThreadCache* cache = thread_cache_enabled_.load(std::memory_order_relaxed)
                           ? ThreadCache::Get(thread_cache_index_)
                           : nullptr;
  const size_t index = static_cast<size_t>(bucket - buckets_);
  if (cache && !bucket->is_direct_mapped() && index < kThreadCacheBuckets) {
    const ThreadCacheBucket& cached = cache->bucket(index);
    uintptr_t entry = cached.freelist_head;
    for (uint32_t i = 0; entry && i < cached.count; ++i) {
      if (entry == slot)
        ReportDoubleFree(ref_count, bucket->slot_size, true, i);
      // Cached slots may come from different super pages, so the same-super-page test is off here,
      // unlike in the span's own list below.
      entry = DecodeFreelistNext(entry, bucket->slot_size, false);
    }
  }
  const uint32_t free_slots =
      bucket->slots_per_span() - span->unprovisioned() - span->allocated();
  uintptr_t entry = span->freelist_head;
  for (uint32_t i = 0; entry && i < free_slots; ++i) {
    if (entry == slot)
      ReportDoubleFree(ref_count, bucket->slot_size, true, i);
    entry = DecodeFreelistNext(entry, bucket->slot_size, true);
  }
  ReportDoubleFree(ref_count, bucket->slot_size, false, 0);
}

// Offers the slot to the thread cache first and returns it to the span under the lock only if the
// cache is absent or refuses. The deallocation is recorded either way.
void PartitionRoot::FreeNoRefCount(uintptr_t slot, SlotSpanMetadata* span) {
  PartitionBucket* bucket = span->bucket;
  const uint32_t slot_size = bucket->slot_size;
  if (thread_cache_enabled_.load(std::memory_order_relaxed)) {
    if (ThreadCache* cache = ThreadCache::Get(thread_cache_index_)) {
      cache->RecordDeallocation(UsableSize(span));
      // Direct maps are larger than kMaxBucketed, so this test also keeps the index to buckets
      // that lie in buckets_.
      if (slot_size <= kMaxBucketed &&
          cache->Free(slot, static_cast<size_t>(bucket - buckets_))) {
        return;
      }
    }
  }
  *reinterpret_cast<uint64_t*>(slot) = 0;
  if (zero_on_free_ && !bucket->is_direct_mapped() &&
      bucket->slots_per_span() >= 2) {
    // Done before the lock is taken, so other threads do not wait for the fill.
    memset(reinterpret_cast<void*>(slot), 0, slot_size - extras_);
  }
  Lock();
  ReturnToSpanLocked(slot, span);
  Unlock();
}

// The lock must be held. The slot goes on the free list before the count drops, so that a span
// reaching 0 already has the free list that marks it as empty but committed. For a direct map the
// span is gone on return.
void PartitionRoot::ReturnToSpanLocked(uintptr_t slot,
                                       SlotSpanMetadata* span) {
  allocated_bytes_.fetch_sub(span->bucket->slot_size);
  // A double free of the most recently freed slot.
  PA_CHECK(span->freelist_head != slot);
  WriteFreelistEntry(slot, span->freelist_head);
  span->freelist_head = slot;
  span->flags &= ~SlotSpanMetadata::kSortedBit;
  PA_CHECK(span->allocated() > 0);
  span->set_allocated(span->allocated() - 1);
  if (span->marked_full() || span->allocated() == 0)
    FreeSlowPath(span);
}

// Returns a batch under one lock. The slots must belong to this root and lie in normal super
// pages, as SpanOfAddress does not check them.
void PartitionRoot::ReturnSlots(const uintptr_t* slots, size_t count) {
  Lock();
  for (size_t i = 0; i < count; ++i) {
    *reinterpret_cast<uint64_t*>(slots[i]) = 0;
    ReturnToSpanLocked(slots[i], SpanOfAddress(slots[i], pool_));
  }
  Unlock();
}

// Handles two events that a one-slot span meets in a single free: a full span gets a free slot and
// rejoins the active list, and a span becomes empty.
void PartitionRoot::FreeSlowPath(SlotSpanMetadata* span) {
  PartitionBucket* bucket = span->bucket;
  if (span->marked_full()) {
    span->set_marked_full(false);
    SlotSpanMetadata* head = bucket->active_head;
    span->next = head == SentinelSpan() ? nullptr : head;
    bucket->active_head = span;
    PA_CHECK(bucket->full_count() > 0);
    bucket->set_full_count(bucket->full_count() - 1);
  }
  if (span->allocated() != 0)
    return;
  if (bucket->is_direct_mapped()) {
    FreeDirectMap(span);
    return;
  }
  // The walk moves the empty span off the active list. One that is not the head stays where it is
  // until a later walk sorts it.
  if (span == bucket->active_head)
    bucket->SetNewActiveSlotSpan();
  if (span->can_store_raw_size())
    span->raw_size_word() = 0;
  empty_dirty_bytes_ += SpanCommittedBytes(span);
  ExtentOf(span)->nonempty_slot_spans--;
  // The span became empty before, was used again and still has its place in the ring, so it must
  // not take a second one.
  if (span->in_ring())
    return;
  PA_CHECK(ring_index_ < kEmptyRingCapacity);
  // The evicted span clears its own ring entry, which is this one, so the new span is stored
  // afterwards.
  if (SlotSpanMetadata* evicted = ring_[ring_index_])
    DecommitIfStillEmpty(evicted);
  ring_[ring_index_] = span;
  span->flags = static_cast<uint16_t>((span->flags & ~(0x3FF << 2)) |
                                      (ring_index_ << 2) |
                                      SlotSpanMetadata::kInRingBit);
  if (++ring_index_ >= ring_size_)
    ring_index_ = 0;
  // Empty spans may hold a fixed share of the committed bytes. With 64 MiB committed and a shift
  // of 3 the limit is 8 MiB; at 10 MiB dirty, spans are decommitted until 5 MiB or less remain.
  const uint64_t limit = committed_bytes_.load() >> decommit_shift_;
  if (empty_dirty_bytes_ > limit)
    DecommitEmptySlotSpans(std::min<uint64_t>(limit, empty_dirty_bytes_ / 2));
}

// Takes a span out of the ring, and releases its memory only if it was not used again meanwhile.
// The size is worked out before the counts change. No free list, nothing allocated and nothing
// unprovisioned is the decommitted state that SlowPathAlloc later undoes.
void PartitionRoot::DecommitIfStillEmpty(SlotSpanMetadata* span) {
  span->flags &= ~SlotSpanMetadata::kInRingBit;
  if (span->allocated() == 0 && span->freelist_head) {
    const size_t bytes = SpanCommittedBytes(span);
    empty_dirty_bytes_ -= bytes;
    syscall_count_.fetch_add(1);
    DecommitAndZeroSystemPages(SpanStart(span), bytes);
    committed_bytes_.fetch_sub(bytes);
    span->freelist_head = 0;
    span->flags &= ~SlotSpanMetadata::kSortedBit;
    span->set_unprovisioned(0);
  }
  ring_[span->ring_index()] = nullptr;
}

// ring_index_ is the next entry to be overwritten, so the walk starts with the oldest span. A
// target of 0 goes through the whole ring.
void PartitionRoot::DecommitEmptySlotSpans(size_t target) {
  for (size_t i = 0; i < kEmptyRingCapacity && empty_dirty_bytes_ > target;
       ++i) {
    const size_t index = (ring_index_ + i) % kEmptyRingCapacity;
    if (SlotSpanMetadata* span = ring_[index])
      DecommitIfStillEmpty(span);
  }
}

// Entered and left with the root lock held, but dropped during the system calls, so callers must
// not rely on root state read before. The span comes back with its single slot on the free list
// and nothing allocated.
SlotSpanMetadata* PartitionRoot::CreateDirectMap(size_t raw_size,
                                                 size_t alignment,
                                                 uint32_t flags) {
  if (raw_size > kMaxDirectMapped) {
    if (flags & kReturnNull)
      return nullptr;
    Unlock();
    OnOutOfMemory(raw_size);
  }
  Unlock();
  // Leaves room for the aligned start and one more partition page. A raw size of 0xF0001 at
  // alignment 0x4000 needs 0xF8001 bytes and reserves one 2 MiB super page, with the slot at
  // 0x4000.
  const size_t reservation_size =
      RoundUp(raw_size + alignment + kPartitionPageSize, kSuperPageSize);
  const uintptr_t reservation =
      AddressPoolManager::Get().Reserve(pool_, 0, reservation_size);
  if (!reservation) {
    if (flags & kReturnNull) {
      Lock();
      return nullptr;
    }
    ReportReservationFailure(this, reservation_size);
  }
  direct_map_bytes_.fetch_add(reservation_size);
  const uintptr_t metadata = MetadataPage(reservation, pool_);
  syscall_count_.fetch_add(1);
  if (!TrySetSystemPagesAccess(metadata, kMetadataPageSize,
                               PageAccessibility::kReadWrite)) {
    ReportCommitFailure(this, kMetadataPageSize);
  }
  if (brp_enabled_) {
    syscall_count_.fetch_add(1);
    CommitRefCountTable(reservation);
  }
  const size_t super_pages = reservation_size / kSuperPageSize;
  // Each super page records its index in the reservation. Only index 0 passes SpanOfSlotStart,
  // since the slot starts there.
  for (size_t i = 0; i < super_pages; ++i) {
    *ReservationOffsetEntry(pool_, reservation + i * kSuperPageSize) =
        static_cast<uint16_t>(i);
  }
  auto* entries = reinterpret_cast<SlotSpanMetadata*>(metadata);
  *reinterpret_cast<PartitionRoot**>(metadata) = this;
  // The slot starts at the alignment, so this is its partition page: 1 for 0x4000 and 4 for
  // 0x10000. In the second case entry 1 is marked skipped, at distance 3.
  const size_t span_index = alignment / kPartitionPageSize;
  SlotSpanMetadata* span = &entries[span_index];
  if (span_index != 1) {
    PA_CHECK(!(entries[1].offset & SlotSpanMetadata::kInUseBit));
    entries[1].offset =
        static_cast<uint8_t>((span_index - 1) | SlotSpanMetadata::kSkippedBit);
  }
  span->offset = SlotSpanMetadata::kInUseBit;
  (span + 1)->offset = SlotSpanMetadata::kInUseBit | 1;
  PartitionBucket* bucket = DirectMapBucket(span);
  *bucket = {};
  bucket->slot_size = static_cast<uint32_t>(RoundUp(raw_size, kSystemPageSize));
  bucket->reciprocal = ((uint64_t{1} << 42) - 1) / bucket->slot_size + 1;
  bucket->can_store_raw_size = true;
  // Init copies can_store_raw_size into the span's counts, so the bucket has to be filled in
  // first.
  span->Init(bucket);
  const uintptr_t slot = reservation + alignment;
  syscall_count_.fetch_add(1);
  bool committed = TrySetSystemPagesAccess(slot, bucket->slot_size,
                                           PageAccessibility::kReadWrite);
  if (!committed) {
    Lock();
    DecommitEmptySlotSpans(0);
    Unlock();
    committed = TrySetSystemPagesAccess(slot, bucket->slot_size,
                                        PageAccessibility::kReadWrite);
  }
  if (!committed) {
    if (!(flags & kReturnNull))
      ReportCommitFailure(this, bucket->slot_size);
    // The tags are cleared before the address space goes back, so that a later owner of the range
    // does not meet them.
    for (size_t i = 0; i < super_pages; ++i) {
      *ReservationOffsetEntry(pool_, reservation + i * kSuperPageSize) =
          kOffsetTagNotAllocated;
    }
    syscall_count_.fetch_add(1);
    // With such an offset the metadata lies outside the super page it describes, so giving back
    // the reservation may not cover it.
    if (metadata_offset_ >= kSuperPageSize)
      DecommitSystemPages(metadata, kMetadataPageSize);
    AddressPoolManager::Get().Free(pool_, reservation, reservation_size);
    direct_map_bytes_.fetch_sub(reservation_size);
    Lock();
    return nullptr;
  }
  AddCommitted(bucket->slot_size);
  // A one-entry free list lets SlowPathAlloc pop this slot like that of any other span.
  WriteFreelistEntry(slot, 0);
  span->freelist_head = slot;
  span->flags &= ~SlotSpanMetadata::kSortedBit;
  DirectMapExtent* extent = DirectMapExtentOf(span);
  extent->bucket = bucket;
  extent->reservation_size = reservation_size;
  // The padding beyond the usual first page: 0xC000 for an alignment of 0x10000. FreeDirectMap
  // needs it to get from the slot back to the reservation.
  extent->alignment_offset = alignment - kPartitionPageSize;
  Lock();
  extent->prev = nullptr;
  extent->next = direct_map_list_;
  if (direct_map_list_)
    direct_map_list_->prev = extent;
  direct_map_list_ = extent;
  return span;
}

// Called with the lock held, and returns with it held after dropping it for the system calls. The
// extent lies in the metadata that may be decommitted, so it is unlinked and its fields are copied
// first.
void PartitionRoot::FreeDirectMap(SlotSpanMetadata* span) {
  DirectMapExtent* extent = DirectMapExtentOf(span);
  if (extent->prev)
    extent->prev->next = extent->next;
  else
    direct_map_list_ = extent->next;
  if (extent->next)
    extent->next->prev = extent->prev;
  const size_t reservation_size = extent->reservation_size;
  const uintptr_t reservation =
      SpanStart(span) - extent->alignment_offset - kPartitionPageSize;
  committed_bytes_.fetch_sub(span->bucket->slot_size);
  direct_map_bytes_.fetch_sub(reservation_size);
  Unlock();
  syscall_count_.fetch_add(1);
  for (size_t i = 0; i < reservation_size / kSuperPageSize; ++i) {
    *ReservationOffsetEntry(pool_, reservation + i * kSuperPageSize) =
        kOffsetTagNotAllocated;
  }
  if (metadata_offset_ >= kSuperPageSize)
    DecommitSystemPages(MetadataPage(reservation, pool_), kMetadataPageSize);
  AddressPoolManager::Get().Free(pool_, reservation, reservation_size);
  Lock();
}

// The lock must be held. On false the block keeps its size and the caller moves it.
bool PartitionRoot::TryReallocDirectMappedInPlace(SlotSpanMetadata* span,
                                                  size_t size) {
  const size_t raw = RawSizeFor(size, extras_);
  if (raw > kMaxDirectMapped)
    return false;
  DirectMapExtent* extent = DirectMapExtentOf(span);
  const uint64_t reservation = extent->reservation_size;
  // With 4 super pages needed, a reservation of 5 compares 10240 with 10240 and is kept, while one
  // of 6 compares 10240 with 12288 and is refused.
  const size_t needed = RoundUp(raw + 2 * kPartitionPageSize, kSuperPageSize);
  if (reservation < needed)
    return false;
  // No more than 1.25 times the reservation a new map would take.
  if ((needed >> 21) * 2560 < (reservation >> 12) * 4)
    return false;
  const size_t new_size = RoundUp(raw, kSystemPageSize);
  // A size that fits a bucket has to move there, which keeps direct maps above kMaxBucketed, as
  // FreeNoRefCount expects.
  if (new_size <= kMaxBucketed)
    return false;
  PartitionBucket* bucket = span->bucket;
  const size_t old_size = bucket->slot_size;
  const uintptr_t slot = SpanStart(span);
  if (new_size < old_size) {
    syscall_count_.fetch_add(1);
    DecommitSystemPages(slot + new_size, old_size - new_size);
    committed_bytes_.fetch_sub(old_size - new_size);
  } else if (new_size > old_size) {
    // The first and last partition pages and the alignment padding are not available: a 2 MiB
    // reservation without padding holds at most 0x1F8000 bytes.
    if (new_size >
        reservation - extent->alignment_offset - 2 * kPartitionPageSize) {
      return false;
    }
    syscall_count_.fetch_add(1);
    if (!TrySetSystemPagesAccess(slot + old_size, new_size - old_size,
                                 PageAccessibility::kReadWrite)) {
      DecommitEmptySlotSpans(0);
      if (!SetSystemPagesAccess(slot + old_size, new_size - old_size,
                                PageAccessibility::kReadWrite)) {
        Unlock();
        ReportCommitFailure(this, new_size);
      }
    }
    AddCommitted(new_size - old_size);
  }
  // Taking the old size off first keeps the peak from counting the block twice.
  allocated_bytes_.fetch_sub(old_size);
  span->raw_size_word() = raw;
  __atomic_store_n(&bucket->slot_size, static_cast<uint32_t>(new_size),
                   __ATOMIC_RELEASE);
  AddAllocated(new_size);
  return true;
}

// ReallocInternal uses this to see whether a new size lands in the same slot size. With no extras,
// 100 bytes give 112; above kMaxDirectMapped nothing is rounded.
size_t PartitionRoot::AllocationCapacityFromRequestedSize(size_t size) const {
  const size_t raw = RawSizeFor(size, extras_);
  const size_t index = BucketIndexForSize(raw, distribution_);
  size_t capacity;
  if (index < kNumBuckets)
    capacity = BucketSlotSize(index);
  else if (raw <= kMaxDirectMapped)
    capacity = RoundUp(raw, kSystemPageSize);
  else
    capacity = raw;
  return capacity - extras_;
}

// Tries to keep the block in place and otherwise allocates, copies and frees. The lock is released
// before AllocInternal, which takes it itself. When null comes back for a nonzero size, the old
// block is untouched.
void* PartitionRoot::ReallocInternal(void* address,
                                     size_t size,
                                     uint32_t flags,
                                     bool quarantine) {
  if (!address)
    return AllocInternal(size, kRootAlloc | flags, 0);
  if (size == 0) {
    FreeImpl(address, quarantine);
    return nullptr;
  }
  if (size > kMaxDirectMapped) {
    if (flags & kReturnNull)
      return nullptr;
    OnOutOfMemory(size);
  }
  const uintptr_t slot = reinterpret_cast<uintptr_t>(address);
  pool_handle pool;
  SlotSpanMetadata* span = SpanOfSlotStart(slot, &pool);
  Lock();
  PA_CHECK(IsValid(span));
  const PartitionBucket* bucket = span->bucket;
  const size_t old_usable =
      (span->can_store_raw_size() ? span->raw_size_word() : bucket->slot_size) -
      extras_;
  // A block resized in place counts as freed and allocated again.
  auto account_in_place = [&] {
    if (!thread_cache_enabled_.load(std::memory_order_relaxed))
      return;
    if (ThreadCache* cache = ThreadCache::Get(thread_cache_index_)) {
      cache->RecordDeallocation(old_usable);
      cache->RecordAllocation(UsableSize(span));
    }
  };
  if (!bucket->is_direct_mapped()) {
    Unlock();
    // Going from 100 to 105 bytes without extras stays in the 112-byte class, so the address is
    // kept and only a stored raw size changes.
    if (AllocationCapacityFromRequestedSize(size) ==
        bucket->slot_size - extras_) {
      if (span->can_store_raw_size())
        span->raw_size_word() = size + extras_;
      account_in_place();
      return address;
    }
  } else {
    const bool resized = TryReallocDirectMappedInPlace(span, size);
    Unlock();
    if (resized) {
      account_in_place();
      return address;
    }
  }
  void* moved = AllocInternal(size, kRootAlloc | flags, 0);
  if (!moved)
    return nullptr;
  memcpy(moved, address, std::min(size, old_usable));
  FreeImpl(address, quarantine);
  return moved;
}

// Alignments up to 16 need nothing extra, those up to a partition page are met by choosing a
// power-of-two slot, and larger ones by where the span is placed.
void* PartitionRoot::AlignedAllocInternal(size_t alignment,
                                          size_t size,
                                          uint32_t flags) {
  PA_CHECK(alignment && (alignment & (alignment - 1)) == 0 &&
           alignment <= kMaxAlignment);
  void* result;
  if (alignment <= 16) {
    result = AllocInternal(size, flags, 0);
  } else if (alignment <= kPartitionPageSize) {
    // Power-of-two slots in spans that start on 16 KiB are aligned to
    // their size.
    const size_t raw = RawSizeFor(size, extras_);
    // With no extras, 100 bytes aligned to 64 become 128, and aligned to 4096 become 4096. A power
    // of two has an odd bucket index from 256 up, so the neutral distribution leaves it alone. The
    // extras come off again because AllocInternal adds them.
    size_t request =
        raw < alignment ? alignment : std::bit_ceil(raw);
    if (request < raw || request - extras_ < size)
      OnOutOfMemory(size);
    result = AllocInternal(request - extras_, flags, 0);
  } else {
    result = AllocInternal(size, flags, alignment);
  }
  // A null result divides evenly and passes.
  PA_CHECK(reinterpret_cast<uintptr_t>(result) % alignment == 0);
  return result;
}

// Takes no lock. A null address gives 0, and an address that is not a slot start is fatal.
size_t PartitionRoot::GetUsableSize(void* address) {
  if (!address)
    return 0;
  const uintptr_t slot = reinterpret_cast<uintptr_t>(address);
  pool_handle pool;
  SlotSpanMetadata* span = SpanOfSlotStart(slot, &pool);
  auto* root = *reinterpret_cast<PartitionRoot**>(MetadataPage(slot, pool));
  const size_t size =
      span->can_store_raw_size()
          ? span->raw_size_word()
          : __atomic_load_n(&span->bucket->slot_size, __ATOMIC_ACQUIRE);
  return size - root->extras_;
}

// The counters are read one after another, so the figures may belong to slightly different
// moments.
PartitionRootStats PartitionRoot::GetStats() const {
  PartitionRootStats stats;
  stats.committed_bytes = committed_bytes_.load();
  stats.max_committed_bytes = max_committed_bytes_.load();
  stats.super_page_bytes = super_page_bytes_.load();
  stats.direct_map_bytes = direct_map_bytes_.load();
  stats.allocated_bytes = allocated_bytes_.load();
  stats.max_allocated_bytes = max_allocated_bytes_.load();
  stats.syscall_count = syscall_count_.load();
  stats.brp_quarantined_bytes = brp_quarantined_bytes_.load();
  stats.brp_quarantined_count = brp_quarantined_count_.load();
  stats.cumulative_brp_quarantined_bytes =
      cumulative_brp_quarantined_bytes_.load();
  stats.cumulative_brp_quarantined_count =
      cumulative_brp_quarantined_count_.load();
  stats.empty_dirty_bytes = empty_dirty_bytes_;
  return stats;
}

bool PartitionRoot::GetBucketStats(size_t index, BucketStats* stats) {
  PA_CHECK(index < kNumBuckets);
  *stats = {};
  Lock();
  PartitionBucket& bucket = buckets_[index];
  const bool valid = bucket.active_head != SentinelSpan() ||
                     bucket.empty_head || bucket.decommitted_head ||
                     bucket.full_count();
  stats->slot_size = bucket.slot_size;
  const uint64_t slots = bucket.slots_per_span();
  // Full spans are on no list, so their share is worked out from the count alone.
  stats->full_spans = bucket.full_count();
  stats->active_count = bucket.full_count() * slots;
  stats->active_bytes = stats->active_count * bucket.slot_size;
  stats->resident_bytes =
      uint64_t{bucket.full_count()} * bucket.system_pages() * kSystemPageSize;
  // Sorts spans by their own state and not by the list they are on, because a span may change
  // state before a later walk moves it. An empty span adds no bytes, as FreeSlowPath set its raw
  // size to 0.
  auto visit = [&](SlotSpanMetadata* span) {
    for (; span && span != SentinelSpan(); span = span->next) {
      if (span->allocated() || span->freelist_head) {
        stats->active_bytes +=
            span->can_store_raw_size()
                ? span->raw_size_word()
                : uint64_t{span->allocated()} * bucket.slot_size;
        stats->active_count += span->allocated();
        stats->resident_bytes += SpanCommittedBytes(span);
        if (span->allocated() == 0)
          stats->empty_spans++;
        else if (span->allocated() == slots)
          stats->full_spans++;
        else
          stats->active_spans++;
      } else {
        stats->decommitted_spans++;
      }
    }
  };
  visit(bucket.empty_head);
  visit(bucket.decommitted_head);
  visit(bucket.active_head);
  Unlock();
  return valid;
}

namespace {

// Constant-initialised and never destroyed: it is reached from inside
// allocations (where a function-local static's guard could allocate) and
// threads still free to it during process exit.
union InternalRootStorage {
  constexpr InternalRootStorage() : root() {}
  // As a union member, root is not destroyed unless this body does it, so it outlives static
  // destruction.
  ~InternalRootStorage() {}
  PartitionRoot root;
};
constinit InternalRootStorage g_internal_root;

}  // namespace

PartitionRootList& GetPartitionRootList() {
  return g_root_list;
}

// The acquire pairs with the release store in Init, so true also means that a root's setup is
// visible.
bool IsAnyPartitionRootInitialized() {
  return g_any_root_initialized.load(std::memory_order_acquire);
}

PartitionRoot* InternalPartitionRoot() {
  // Rarely called (cache blocks, quarantine arrays); a second Init only
  // takes the lock and returns.
  PartitionRoot* root = &g_internal_root.root;
  root->Init(PartitionRootOptions());
  return root;
}

}  // namespace partition_alloc
