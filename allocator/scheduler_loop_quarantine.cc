/*
 * Delays the reuse of freed slots. Quarantine() releases older entries until the new slot fits
 * under the capacity, then puts it at a random index; PurgeInternal() releases from the end of the
 * array, into the owner's thread cache or back to the root. Configure() has to come first, since
 * it sets the counters that both of them update. Branches without an owner are guarded by the
 * lock; a thread's branch takes none and so may only be used on its own thread. EnterTask() and
 * LeaveTask() must be paired.
 */
#include "allocator/scheduler_loop_quarantine.h"

#include <string.h>

#include <algorithm>

#include "allocator/allocator_lock.h"
#include "allocator/partition_address_space.h"
#include "allocator/partition_alloc_check.h"
#include "allocator/partition_bucket.h"
#include "allocator/partition_root.h"
#include "allocator/thread_cache.h"

namespace partition_alloc {

namespace {

constexpr size_t kReleaseBatch = 16;
constexpr uint8_t kQuarantineZap = 0xCD;

}  // namespace

// With leak_on_destruction_ set, the slots still held are neither released nor taken off the
// root's counters; only the entry array is freed.
SchedulerLoopQuarantineBranch::~SchedulerLoopQuarantineBranch() {
  if (!leak_on_destruction_) {
    PurgeInternal(0);
    ShrinkToFit();
  }
  PartitionRoot::FreeOnRoot(InternalPartitionRoot(), entries_);
}

void SchedulerLoopQuarantineBranch::Lock() {
  if (!owner_)
    PartitionLockAcquire(&lock_);
}

void SchedulerLoopQuarantineBranch::Unlock() {
  if (!owner_)
    ::ReleaseSRWLockExclusive(&lock_);
}

void SchedulerLoopQuarantineBranch::Configure(
    SchedulerLoopQuarantineRoot* quarantine_root,
    const SchedulerLoopQuarantineConfig& config) {
  PA_CHECK(quarantine_root->root == root_);
  if (owner_)
    PA_CHECK(owner_->root_ == root_);
  Lock();
  // Both must be read before the flags are overwritten, because the adjustment at the end compares
  // old with new.
  const bool was_bracketed = purge_at_task_end_ || pause_outside_tasks_;
  const bool was_paused_outside = pause_outside_tasks_;
  config_ = config;
  if (enable_) {
    PurgeInternal(0);
    PA_CHECK(count_ == 0);
    ShrinkToFit();
  }
  quarantine_root_ = quarantine_root;
  enable_ = config.enable;
  zapping_ = config.zapping;
  leak_on_destruction_ = config.leak_on_destruction;
  purge_at_task_end_ = config.purge_at_task_end;
  pause_outside_tasks_ = config.pause_outside_tasks;
  capacity_.store(config.capacity, std::memory_order_relaxed);
  // A largest size of 0 is looked up as 1 byte.
  const size_t largest = BucketIndexForSize(
      std::max<uint64_t>(config.largest_slot_size, 1),
      BucketDistribution::kDenser);
  PA_CHECK(largest < kNumBuckets);
  largest_bucket_index_ = static_cast<uint16_t>(largest);
  if (owner_) {
    const bool bracketed = purge_at_task_end_ || pause_outside_tasks_;
    // LeaveTask() goes by the flags in force when it runs, so purge_depth_ must match them.
    // Switching bracketing on inside two nested tasks adds 2; switching it off there takes 2 away
    // again.
    if (task_depth_ > 0) {
      if (!was_bracketed && bracketed) {
        RaisePurgeDepth(task_depth_);
      } else if (was_bracketed && !bracketed) {
        for (int32_t i = 0; i < task_depth_; ++i)
          LowerPurgeDepth();
      }
    } else if (!was_paused_outside && pause_outside_tasks_) {
      // Outside a task the pause itself counts 1, which the next EnterTask() takes back. Inside a
      // task nothing changes here, because the outermost LeaveTask() adds it.
      ++pause_count_;
    } else if (was_paused_outside && !pause_outside_tasks_) {
      PA_CHECK(pause_count_ > 0);
      --pause_count_;
    }
  }
  Unlock();
}

void SchedulerLoopQuarantineBranch::Quarantine(uintptr_t slot,
                                               SlotSpanMetadata* span,
                                               size_t bucket_index,
                                               size_t slot_size) {
  if (!enable_ || pause_count_ != 0 || slot_size > kMaxBucketed ||
      bucket_index > largest_bucket_index_) {
    root_->FreeNoRefCount(slot, span);
    return;
  }
  const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
  // Such a slot would not fit even in an empty branch. Turning it away also keeps `capacity -
  // slot_size` below from wrapping around.
  if (capacity < slot_size) {
    root_->FreeNoRefCount(slot, span);
    quarantine_root_->miss_count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Lock();
  PurgeInternal(capacity - slot_size);
  size_ += slot_size;
  Append(slot, bucket_index);
  // The constructor is constexpr and cannot draw random numbers, so seeding waits for the first
  // slot admitted.
  if (!seeded_) {
    internal::FillRandomSeed(random_, 2);
    seeded_ = true;
  }
  const uint32_t r = NextRandom32(random_);
  // Purging takes the last entry, so this swap decides what goes next. With 3 entries and r = 7
  // the new slot moves to index 1, and the entry that was there becomes the next to leave.
  std::swap(entries_[r % count_], entries_[count_ - 1]);
  quarantine_root_->count.fetch_add(1, std::memory_order_relaxed);
  quarantine_root_->cumulative_count.fetch_add(1, std::memory_order_relaxed);
  quarantine_root_->size_in_bytes.fetch_add(slot_size,
                                            std::memory_order_relaxed);
  quarantine_root_->cumulative_size_in_bytes.fetch_add(
      slot_size, std::memory_order_relaxed);
  // Only the caller's bytes: a reference count at the slot's end stays.
  if (zapping_) {
    memset(reinterpret_cast<void*>(slot), kQuarantineZap,
           slot_size - root_->extras());
  }
  Unlock();
}

void SchedulerLoopQuarantineBranch::Purge(size_t target) {
  Lock();
  PurgeInternal(target);
  Unlock();
}

// Entries leave whole, so the size may end below the target: three slots of 256 bytes with a
// target of 744 leave 512. Except in the destructor, a branch without an owner must be locked by
// the caller.
void SchedulerLoopQuarantineBranch::PurgeInternal(size_t target) {
  uintptr_t batch[kReleaseBatch];
  size_t batched = 0;
  uint64_t released_bytes = 0;
  uint64_t released = 0;
  const uint16_t largest_cached =
      ThreadCacheRegistry::Instance().largest_cached_index();
  while (size_ > target) {
    PA_CHECK(count_ > 0);
    const Entry entry = entries_[--count_];
    const size_t slot_size = BucketSlotSize(entry.bucket_index);
    size_ -= slot_size;
    released_bytes += slot_size;
    ++released;
    // Slots too large for the owner's cache count as fill misses and join the batch, which goes to
    // the root 16 at a time.
    if (owner_ && entry.bucket_index <= largest_cached) {
      owner_->Free(entry.slot, entry.bucket_index);
      continue;
    }
    if (owner_)
      owner_->stats_.cache_fill_misses++;
    batch[batched++] = entry.slot;
    if (batched == kReleaseBatch) {
      root_->ReturnSlots(batch, batched);
      batched = 0;
    }
  }
  if (batched)
    root_->ReturnSlots(batch, batched);
  if (released) {
    quarantine_root_->size_in_bytes.fetch_sub(released_bytes,
                                              std::memory_order_relaxed);
    quarantine_root_->count.fetch_sub(released, std::memory_order_relaxed);
  }
}

void SchedulerLoopQuarantineBranch::Append(uintptr_t slot,
                                           size_t bucket_index) {
  if (count_ == capacity_entries_) {
    // Doubling alone would never leave 0; the sizes run 0, 1, 2, 4, 8.
    const size_t grown = std::max(2 * capacity_entries_, capacity_entries_ + 1);
    auto* larger = static_cast<Entry*>(
        InternalPartitionRoot()->Alloc(grown * sizeof(Entry)));
    if (count_)
      memcpy(larger, entries_, count_ * sizeof(Entry));
    PartitionRoot::FreeOnRoot(InternalPartitionRoot(), entries_);
    entries_ = larger;
    capacity_entries_ = grown;
  }
  entries_[count_++] = {slot, bucket_index};
}

// With no entries left, the array is freed and entries_ becomes null, from which Append() can
// start again.
void SchedulerLoopQuarantineBranch::ShrinkToFit() {
  if (count_ == capacity_entries_)
    return;
  Entry* fitted = nullptr;
  if (count_) {
    fitted = static_cast<Entry*>(
        InternalPartitionRoot()->Alloc(count_ * sizeof(Entry)));
    memcpy(fitted, entries_, count_ * sizeof(Entry));
  }
  PartitionRoot::FreeOnRoot(InternalPartitionRoot(), entries_);
  entries_ = fitted;
  capacity_entries_ = count_;
}

void SchedulerLoopQuarantineBranch::RaisePurgeDepth(int32_t by) {
  PA_CHECK(!__builtin_add_overflow(purge_depth_, by, &purge_depth_));
}

// Leaving a nested task takes the depth from 2 to 1 and keeps the slots; going from 1 to 0 empties
// the branch.
void SchedulerLoopQuarantineBranch::LowerPurgeDepth() {
  PA_CHECK(purge_depth_ > 0);
  if (--purge_depth_ == 0)
    PurgeInternal(0);
}

void SchedulerLoopQuarantineBranch::EnterTask() {
  if (task_depth_++ == 0 && pause_outside_tasks_) {
    --pause_count_;
    PA_CHECK(pause_count_ >= 0);
  }
  if (purge_at_task_end_ || pause_outside_tasks_)
    RaisePurgeDepth(1);
}

void SchedulerLoopQuarantineBranch::LeaveTask() {
  if (purge_at_task_end_ || pause_outside_tasks_)
    LowerPurgeDepth();
  PA_CHECK(task_depth_ > 0);
  // Only the outermost exit pauses the branch again, so slots freed after an inner task ends are
  // still accepted.
  if (--task_depth_ == 0 && pause_outside_tasks_)
    ++pause_count_;
}

}  // namespace partition_alloc
