/*
 * Serves small slots to a thread from its own lists and trades them with the root in batches.
 * RegisterRoot claims an index for a root and fills the limit table; TryGet and GetOrCreate reach
 * Create when the thread has no cache yet, and a fast slot then publishes it. Alloc pops from a
 * bucket and refills an empty one; Free pushes and trims a bucket that passes its limit. Buckets
 * are used without a lock, while the registry lock guards the list of caches that DumpStats walks.
 * OnThreadExit takes the caches down and leaves a tombstone.
 */
#include "allocator/thread_cache.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "allocator/partition_alloc_check.h"
#include "allocator/partition_bucket.h"
#include "allocator/partition_page.h"
#include "allocator/partition_root.h"

namespace partition_alloc {

namespace {

constexpr uint64_t kZapPattern = 0xBADBAD00BADBAD00;

std::atomic<PartitionRoot*> g_roots[kThreadCacheIndices];
uint8_t g_limits[kThreadCacheBuckets];
// The block of a thread's caches, with the thread-exit callback.
DWORD g_storage_index = FLS_OUT_OF_INDEXES;
// One slot per index: 0, the thread's cache, or 1 in slot 0 once the
// thread's caches were torn down. The compiler's thread_local allocates
// from the heap on first use, so these are the system's own slots.
DWORD g_fast_slots[kThreadCacheIndices];
std::atomic<bool> g_storage_created = false;
std::atomic<bool> g_exit_callback_installed = false;

// Tests below use <= and > against this, so 0 and 1 both read as no cache or no block.
constexpr uintptr_t kTombstone = 1;

// Reading a slot resets the thread's last error; callers keep theirs.
uintptr_t ReadFastSlot(size_t index) {
  const DWORD error = ::GetLastError();
  const auto value =
      reinterpret_cast<uintptr_t>(::TlsGetValue(g_fast_slots[index]));
  ::SetLastError(error);
  return value;
}

void WriteFastSlot(size_t index, uintptr_t value) {
  PA_CHECK(::TlsSetValue(g_fast_slots[index], reinterpret_cast<void*>(value)));
}

uintptr_t ReadBlock() {
  const DWORD error = ::GetLastError();
  const auto value = reinterpret_cast<uintptr_t>(::FlsGetValue(g_storage_index));
  ::SetLastError(error);
  return value;
}

// The steps hold a full bucket to at most 16 KiB up to 512 bytes: 128 * 128, 64 * 256 and 32 * 512
// all come to that. FillBucket takes an eighth of the limit and Push trims to half.
uint8_t LimitFor(uint32_t slot_size) {
  if (slot_size <= 128)
    return 128;
  if (slot_size <= 256)
    return 64;
  if (slot_size <= 512)
    return 32;
  return 16;
}

// Zaps from the slot's start to the next 64-byte boundary, in 16-byte units.
void Zap(uintptr_t slot, uint32_t slot_size) {
  // A slot at offset 48 of its 64-byte line has one unit left, one at offset 0 has four. The
  // slot's own size caps this, so a 16-byte slot gets one unit and nothing past its end is
  // written.
  const size_t to_boundary = ((slot | 63) + 1 - slot) / 16;
  const size_t units = to_boundary < slot_size / 16 ? to_boundary : slot_size / 16;
  auto* words = reinterpret_cast<uint64_t*>(slot);
  for (size_t i = 0; i < 2 * units; ++i)
    words[i] = kZapPattern;
}

}  // namespace

// Constant-initialised: a function-local static's guard may allocate, and
// this is reached from inside allocations.
constinit ThreadCacheRegistry g_registry;

ThreadCacheRegistry& ThreadCacheRegistry::Instance() {
  return g_registry;
}

void ThreadCache::EnsureStorage() {
  // Pairs with the release store below, so a thread that skips the lock also sees the storage
  // indexes written before it.
  if (g_storage_created.load(std::memory_order_acquire))
    return;
  ThreadCacheRegistry& registry = ThreadCacheRegistry::Instance();
  PartitionLockAcquire(&registry.lock_);
  if (!g_storage_created.load(std::memory_order_relaxed)) {
    g_storage_index = ::FlsAlloc(&ThreadCache::OnThreadExit);
    PA_CHECK(g_storage_index != FLS_OUT_OF_INDEXES);
    for (DWORD& slot : g_fast_slots) {
      slot = ::TlsAlloc();
      PA_CHECK(slot != TLS_OUT_OF_INDEXES);
    }
    g_storage_created.store(true, std::memory_order_release);
  }
  ::ReleaseSRWLockExclusive(&registry.lock_);
}

void ThreadCache::RegisterRoot(PartitionRoot* root) {
  const uint16_t largest = ThreadCacheRegistry::Instance().largest_cached_index_;
  // Caches keep slot sizes in 16 bits, which 0x8000 still fits. The next check ties
  // largest_cached_index_ to the 512-byte class, so a changed bucket table stops here.
  PA_CHECK(root->buckets_[kThreadCacheBuckets - 1].slot_size == 0x8000);
  PA_CHECK(largest <= 110 && root->buckets_[largest].slot_size == 512);
  EnsureStorage();
  const size_t index = root->thread_cache_index_;
  PA_CHECK(index < kThreadCacheIndices);
  PartitionRoot* expected = nullptr;
  // Fails when the index already has a root, so two roots cannot share one.
  PA_CHECK(g_roots[index].compare_exchange_strong(expected, root));
  if (!g_exit_callback_installed.exchange(true))
    atexit(&ThreadCache::OnProcessExit);
  for (size_t i = 0; i < kThreadCacheBuckets; ++i)
    g_limits[i] = LimitFor(root->buckets_[i].slot_size);
}

// Members are initialised in declaration order, so branch_ receives a thread_id_ that is already
// set. Copying limits and slot sizes lets Push work from the cache alone.
ThreadCache::ThreadCache(PartitionRoot* root)
    : pool_base_(root->pool_base_),
      pool_mask_(root->pool_mask_),
      root_(root),
      thread_id_(::GetCurrentThreadId()),
      branch_(root, this, thread_id_) {
  for (size_t i = 0; i < kThreadCacheBuckets; ++i) {
    buckets_[i] = {0, 0, g_limits[i],
                   static_cast<uint16_t>(root->buckets_[i].slot_size)};
  }
}

// Callers hold the root's creation lock and have ruled out a tombstone, which the block test below
// would take for a missing block.
ThreadCache* ThreadCache::Create(PartitionRoot* root, size_t index) {
  ThreadCacheRegistry& registry = ThreadCacheRegistry::Instance();
  PA_CHECK(registry.marker_ == ThreadCacheRegistry::kMarker);
  PA_CHECK(index < kThreadCacheIndices);
  uintptr_t block = ReadBlock();
  if (block <= kTombstone) {
    block = reinterpret_cast<uintptr_t>(
        InternalPartitionRoot()->Alloc(kThreadCacheBlockSize));
    // OnThreadExit knows an unused place by its null root_, so places without a cache must read as
    // zero.
    memset(reinterpret_cast<void*>(block), 0, kThreadCacheBlockSize);
    PA_CHECK(::FlsSetValue(g_storage_index, reinterpret_cast<void*>(block)));
  }
  auto* cache = new (reinterpret_cast<void*>(block + index * kThreadCacheSize))
      ThreadCache(root);
  PartitionLockAcquire(&registry.lock_);
  cache->next_ = registry.head_;
  if (registry.head_)
    registry.head_->prev_ = cache;
  registry.head_ = cache;
  ::ReleaseSRWLockExclusive(&registry.lock_);
  cache->branch_.Configure(&root->quarantine_root_, root->thread_branch_config_);
  // Comes last, so that Get returns null on this thread until the branch is configured.
  WriteFastSlot(index, reinterpret_cast<uintptr_t>(cache));
  return cache;
}

ThreadCache* ThreadCache::Get(size_t index) {
  PA_CHECK(index < kThreadCacheIndices);
  // Until the storage exists g_fast_slots holds zeros, and 0 can be a TLS index that other code
  // owns.
  if (!g_storage_created.load(std::memory_order_acquire))
    return nullptr;
  const uintptr_t value = ReadFastSlot(index);
  return value > kTombstone ? reinterpret_cast<ThreadCache*>(value) : nullptr;
}

ThreadCache* ThreadCache::TryGet(PartitionRoot* root) {
  const size_t index = root->thread_cache_index_;
  if (ThreadCache* cache = Get(index))
    return cache;
  // The tombstone sits in slot 0 whatever the index. The lock attempt also fails when this thread
  // already holds the lock, so a nested call for the same root gets null where waiting would
  // deadlock.
  if (ReadFastSlot(0) == kTombstone ||
      !::TryAcquireSRWLockExclusive(&root->thread_cache_creation_lock_)) {
    return nullptr;
  }
  ThreadCache* cache = Create(root, index);
  ::ReleaseSRWLockExclusive(&root->thread_cache_creation_lock_);
  return cache;
}

ThreadCache* ThreadCache::GetOrCreate(PartitionRoot* root) {
  const size_t index = root->thread_cache_index_;
  if (ThreadCache* cache = Get(index))
    return cache;
  if (ReadFastSlot(0) == kTombstone)
    return nullptr;
  // No second look is needed after the wait: the fast slot is per thread, so no other thread can
  // have filled it.
  PartitionLockAcquire(&root->thread_cache_creation_lock_);
  ThreadCache* cache = Create(root, index);
  ::ReleaseSRWLockExclusive(&root->thread_cache_creation_lock_);
  return cache;
}

// A request that needs a refill counts as a miss even when the refill then serves it; hits are
// those the bucket met at once.
uintptr_t ThreadCache::Alloc(size_t index) {
  stats_.alloc_count++;
  if (index > ThreadCacheRegistry::Instance().largest_cached_index_) {
    PA_CHECK(index <= kDirectMapBucketIndex);
    stats_.alloc_misses++;
    stats_.alloc_miss_too_large++;
    return 0;
  }
  ThreadCacheBucket& bucket = buckets_[index];
  if (bucket.freelist_head) {
    stats_.alloc_hits++;
  } else {
    stats_.alloc_misses++;
    stats_.alloc_miss_empty++;
    FillBucket(index);
    if (!bucket.freelist_head)
      return 0;
  }
  const uintptr_t slot = bucket.freelist_head;
  bucket.freelist_head = DecodeFreelistNext(slot, bucket.slot_size, false);
  auto* entry = reinterpret_cast<FreelistEntry*>(slot);
  // Clears only the two link words; any zap pattern beyond them stays, so the slot is not zeroed
  // memory.
  entry->encoded_next = 0;
  entry->shadow = 0;
  bucket.count--;
  cached_bytes_ -= bucket.slot_size;
  return slot;
}

bool ThreadCache::Free(uintptr_t slot, size_t index) {
  stats_.cache_fill_count++;
  const uint16_t largest = ThreadCacheRegistry::Instance().largest_cached_index_;
  PA_CHECK(largest < kThreadCacheBuckets);
  if (index > largest) {
    stats_.cache_fill_misses++;
    return false;
  }
  Push(slot, index);
  stats_.cache_fill_hits++;
  return true;
}

void ThreadCache::Push(uintptr_t slot, size_t index) {
  ThreadCacheBucket& bucket = buckets_[index];
  // Must precede the entry, which lies in the first bytes that Zap overwrites.
  Zap(slot, bucket.slot_size);
  WriteFreelistEntry(slot, bucket.freelist_head);
  bucket.freelist_head = slot;
  bucket.count++;
  cached_bytes_ += bucket.slot_size;
  if (bucket.count > bucket.limit)
    ClearBucket(bucket, bucket.limit / 2);
}

void ThreadCache::FillBucket(size_t index) {
  stats_.batch_fill_count++;
  ThreadCacheBucket& bucket = buckets_[index];
  // Limits of 128, 64, 32 and 16 give batches of 16, 8, 4 and 2, within the array's size.
  const size_t batch = bucket.limit > 15 ? bucket.limit / 8 : 1;
  uintptr_t slots[kThreadCacheBuckets];
  size_t taken = 0;
  PartitionBucket* source = &root_->buckets_[index];
  root_->Lock();
  while (taken < batch) {
    SlotSpanMetadata* span = source->active_head;
    uintptr_t slot;
    if (span->freelist_head) {
      PA_CHECK(root_->IsValid(span));
      slot = root_->PopFreelist(span);
      span->set_allocated(span->allocated() + 1);
    } else {
      bool already_zeroed;
      // These flags let the call come back with 0, which ends the batch short or even empty; Alloc
      // then returns 0 as well.
      slot = root_->SlowPathAlloc(source, kFastPathOnly | kReturnNull,
                                  source->slot_size, kPartitionPageSize, &span,
                                  &already_zeroed);
      if (!slot)
        break;
    }
    slots[taken++] = slot;
  }
  root_->Unlock();
  // Zapping and linking touch only slots this thread now holds, so they wait until the root lock
  // is released. The last slot taken becomes the head.
  for (size_t i = 0; i < taken; ++i) {
    root_->AddAllocated(bucket.slot_size);
    Zap(slots[i], bucket.slot_size);
    WriteFreelistEntry(slots[i], bucket.freelist_head);
    bucket.freelist_head = slots[i];
    bucket.count++;
  }
  cached_bytes_ += static_cast<uint32_t>(taken * bucket.slot_size);
}

// Keeps the entries nearest the head, which are the latest pushed. With 129 entries and keep at
// 64, last_kept is the 64th, its link is cut and the 65 behind it go back to their spans.
void ThreadCache::ClearBucket(ThreadCacheBucket& bucket, size_t keep) {
  if (bucket.count <= keep)
    return;
  // Verify the whole list before any of it is handed back.
  size_t length = 0;
  uintptr_t last_kept = 0;
  for (uintptr_t entry = bucket.freelist_head; entry;
       entry = DecodeFreelistNext(entry, bucket.slot_size, false)) {
    if (++length == keep)
      last_kept = entry;
  }
  PA_CHECK(length == bucket.count);
  uintptr_t returned =
      keep ? DecodeFreelistNext(last_kept, bucket.slot_size, false)
           : bucket.freelist_head;
  if (keep)
    WriteFreelistEntry(last_kept, 0);
  else
    bucket.freelist_head = 0;
  root_->Lock();
  while (returned) {
    // Read first, because the slot belongs to the root once it is returned.
    const uintptr_t next = DecodeFreelistNext(returned, bucket.slot_size, false);
    root_->ReturnToSpanLocked(returned, SpanOfAddress(returned, root_->pool_));
    returned = next;
  }
  root_->Unlock();
  cached_bytes_ -= static_cast<uint32_t>((bucket.count - keep) * bucket.slot_size);
  bucket.count = static_cast<uint8_t>(keep);
}

void ThreadCache::Purge() {
  for (ThreadCacheBucket& bucket : buckets_) {
    if (bucket.count)
      ClearBucket(bucket, 0);
  }
}

// Unlinks first, so that DumpStats cannot reach a cache that is coming apart. The branch was given
// a pointer to this cache, so it is purged before the buckets are emptied. Only the destructor
// runs here; the memory is part of the thread's block.
void ThreadCache::Destroy() {
  ThreadCacheRegistry& registry = ThreadCacheRegistry::Instance();
  PartitionLockAcquire(&registry.lock_);
  if (prev_)
    prev_->next_ = next_;
  else
    registry.head_ = next_;
  if (next_)
    next_->prev_ = prev_;
  ::ReleaseSRWLockExclusive(&registry.lock_);
  if (!branch_.leaks_on_destruction())
    branch_.Purge(0);
  Purge();
  this->~ThreadCache();
}

void ThreadCache::RecordAllocation(size_t usable) {
  alloc_total_++;
  alloc_bytes_ += usable;
}

void ThreadCache::RecordDeallocation(size_t usable) {
  dealloc_total_++;
  dealloc_bytes_ += usable;
}

void ThreadCache::OnProcessExit() {
  for (auto& root : g_roots) {
    if (PartitionRoot* registered = root.load())
      registered->thread_cache_enabled_.store(false);
  }
}

void NTAPI ThreadCache::OnThreadExit(void* value) {
  const auto block = reinterpret_cast<uintptr_t>(value);
  if (block <= kTombstone)
    return;
  ::FlsSetValue(g_storage_index, nullptr);
  for (size_t i = 0; i < kThreadCacheIndices; ++i) {
    // Cleared before the cache goes, so that Get cannot hand out one that is being destroyed.
    WriteFastSlot(i, 0);
    auto* cache =
        reinterpret_cast<ThreadCache*>(block + i * kThreadCacheSize);
    if (cache->root_)
      cache->Destroy();
  }
  PartitionRoot::FreeOnRoot(InternalPartitionRoot(),
                            reinterpret_cast<void*>(block));
  // Allocations later in this thread's exit go to the roots directly.
  ::FlsSetValue(g_storage_index, reinterpret_cast<void*>(kTombstone));
  WriteFastSlot(0, kTombstone);
}

void ThreadCacheRegistry::DumpStats(bool current_thread_only,
                                    ThreadCacheStats* stats,
                                    size_t index) {
  *stats = {};
  // Destroy needs this lock to unlink a cache, so the listed ones stay in memory during the walk.
  // The walk ignores index and covers the caches of all roots.
  PartitionLockAcquire(&lock_);
  // Reads alloc_count and the eight counters after it as one array, so it depends on their layout
  // in ThreadCacheStats.
  auto add = [stats](const ThreadCache* cache) {
    const uint64_t* from = &cache->stats_.alloc_count;
    uint64_t* to = &stats->alloc_count;
    for (size_t i = 0; i < 9; ++i)
      to[i] += from[i];
    stats->cached_bytes += cache->cached_bytes_;
    stats->metadata_overhead += kThreadCacheSize;
  };
  if (current_thread_only) {
    if (const ThreadCache* cache = ThreadCache::Get(index))
      add(cache);
  } else {
    for (const ThreadCache* cache = head_; cache; cache = cache->next_)
      add(cache);
  }
  ::ReleaseSRWLockExclusive(&lock_);
}

// Goes through Get, so a thread without caches does not gain one by purging.
void ThreadCachePurge() {
  for (size_t i = 0; i < kThreadCacheIndices; ++i) {
    if (ThreadCache* cache = ThreadCache::Get(i))
      cache->Purge();
  }
}

bool HasThreadCacheRoot() {
  PartitionRoot* root = g_roots[0].load(std::memory_order_acquire);
  return root && root->thread_cache_enabled();
}

// May wait for the creation lock, and still returns null once the thread's caches were torn down.
ThreadCache* CurrentThreadCache() {
  if (!HasThreadCacheRoot())
    return nullptr;
  return ThreadCache::GetOrCreate(g_roots[0].load(std::memory_order_acquire));
}

}  // namespace partition_alloc
