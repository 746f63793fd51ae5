// Per-thread caches of free slots for roots that ask for them: per-bucket
// stacks that a thread pushes and pops without locks, refilled from and
// returned to the root in batches under the root lock. Up to four roots
// have caches, each under its own index; a thread's four caches are one
// block from the internal root, torn down when the thread exits.
#ifndef ALLOCATOR_THREAD_CACHE_H_
#define ALLOCATOR_THREAD_CACHE_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include "allocator/partition_stats.h"
#include "allocator/scheduler_loop_quarantine.h"

namespace partition_alloc {

struct PartitionRoot;

constexpr size_t kThreadCacheIndices = 4;
constexpr size_t kThreadCacheBuckets = 72;
constexpr size_t kThreadCacheSize = 1504;
constexpr size_t kThreadCacheBlockSize = kThreadCacheIndices * kThreadCacheSize;

struct ThreadCacheBucket {
  uintptr_t freelist_head;  // the most recently pushed slot
  uint8_t count;
  uint8_t limit;
  uint16_t slot_size;
};
static_assert(sizeof(ThreadCacheBucket) == 16);

class ThreadCache {
 public:
  // Creates the thread-local storage the caches use; from every root.
  static void EnsureStorage();
  // From the initialisation of a root that enables caches.
  static void RegisterRoot(PartitionRoot* root);
  // The calling thread's cache for `root`, created in its block.
  static ThreadCache* Create(PartitionRoot* root, size_t index);
  // The calling thread's cache of an index, or null; never creates one.
  static ThreadCache* Get(size_t index);
  // As Get, creating the cache when the root's creation lock is free and
  // the thread's caches were not torn down.
  static ThreadCache* TryGet(PartitionRoot* root);
  // As TryGet, waiting for the creation lock.
  static ThreadCache* GetOrCreate(PartitionRoot* root);

  // A slot of size class `index`, or 0 when the cache cannot serve it.
  uintptr_t Alloc(size_t index);
  // Takes a freed slot of size class `index`; false when the class is not
  // cached.
  bool Free(uintptr_t slot, size_t index);
  void FillBucket(size_t index);
  void ClearBucket(ThreadCacheBucket& bucket, size_t keep);
  void Purge();
  void Destroy();

  void RecordAllocation(size_t usable);
  void RecordDeallocation(size_t usable);

  PartitionRoot* root() const { return root_; }
  SchedulerLoopQuarantineBranch& branch() { return branch_; }
  const ThreadCacheBucket& bucket(size_t index) const {
    return buckets_[index];
  }
  uint32_t cached_bytes() const { return cached_bytes_; }
  const ThreadCacheStats& stats() const { return stats_; }
  uint64_t alloc_total() const { return alloc_total_; }
  uint64_t alloc_bytes() const { return alloc_bytes_; }
  uint64_t dealloc_total() const { return dealloc_total_; }
  uint64_t dealloc_bytes() const { return dealloc_bytes_; }

 private:
  friend class ThreadCacheRegistry;
  friend class SchedulerLoopQuarantineBranch;

  ThreadCache(PartitionRoot* root);
  ~ThreadCache() = default;
  static void NTAPI OnThreadExit(void* block);
  // Every registered root stops using caches.
  static void OnProcessExit();
  // Pushes a slot (zapped) and trims the bucket when it is over its limit.
  void Push(uintptr_t slot, size_t index);

  uint32_t cached_bytes_ = 0;
  uintptr_t pool_base_;
  uintptr_t pool_mask_;
  ThreadCacheStats stats_ = {};
  uint64_t alloc_total_ = 0;
  uint64_t alloc_bytes_ = 0;
  uint64_t dealloc_total_ = 0;
  uint64_t dealloc_bytes_ = 0;
  ThreadCacheBucket buckets_[kThreadCacheBuckets];
  PartitionRoot* root_;
  uint32_t thread_id_;
  ThreadCache* next_ = nullptr;
  ThreadCache* prev_ = nullptr;
  SchedulerLoopQuarantineBranch branch_;
};
static_assert(sizeof(ThreadCache) <= kThreadCacheSize);

class ThreadCacheRegistry {
 public:
  static ThreadCacheRegistry& Instance();
  // Sums the counters of the calling thread's cache of `index`, or of
  // every registered cache.
  void DumpStats(bool current_thread_only,
                 ThreadCacheStats* stats,
                 size_t index);

  uint16_t largest_cached_index() const { return largest_cached_index_; }

 private:
  friend class ThreadCache;

  static constexpr uint64_t kMarker = 0xCAC4E5EC0DE2D00D;

  SRWLOCK lock_ = SRWLOCK_INIT;
  ThreadCache* head_ = nullptr;
  uint64_t marker_ = kMarker;
  uint16_t largest_cached_index_ = 23;  // the 512-byte bucket
};

// Purges every cache of the calling thread; the pool workers call it when
// they go to sleep and when they exit.
void ThreadCachePurge();
// The calling thread's cache for the root under index 0 when that root has
// caches (created when missing), else null.
ThreadCache* CurrentThreadCache();
bool HasThreadCacheRoot();

}  // namespace partition_alloc

#endif  // ALLOCATOR_THREAD_CACHE_H_
