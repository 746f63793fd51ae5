// The scheduler-loop quarantine: freed slots wait in a bounded, randomly
// ordered set before they are reused, and a thread's set empties when its
// outermost task ends. A root owns two branches, every thread cache one;
// all report to the root's counters.
#ifndef ALLOCATOR_SCHEDULER_LOOP_QUARANTINE_H_
#define ALLOCATOR_SCHEDULER_LOOP_QUARANTINE_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace partition_alloc {

struct PartitionRoot;
struct SlotSpanMetadata;
class ThreadCache;

struct SchedulerLoopQuarantineConfig {
  uint64_t capacity = 0;  // most bytes the branch may hold
  bool leak_on_destruction = false;
  bool enable = false;
  bool zapping = false;  // fill quarantined slots with 0xCD
  // Thread branches: release everything when the outermost task ends.
  bool purge_at_task_end = false;
  // Thread branches: accept slots only inside a task.
  bool pause_outside_tasks = false;
  uint64_t largest_slot_size = 0xF0000;
  // Copied with the config, not interpreted.
  uint8_t remainder[32] = {};
};
static_assert(sizeof(SchedulerLoopQuarantineConfig) == 56);

struct SchedulerLoopQuarantineRoot {
  explicit constexpr SchedulerLoopQuarantineRoot(PartitionRoot* owner)
      : root(owner) {}

  PartitionRoot* const root;
  std::atomic<uint64_t> size_in_bytes = 0;
  std::atomic<uint64_t> count = 0;
  std::atomic<uint64_t> cumulative_count = 0;
  std::atomic<uint64_t> cumulative_size_in_bytes = 0;
  std::atomic<uint64_t> miss_count = 0;
};

class SchedulerLoopQuarantineBranch {
 public:
  // Root-owned branches have no owner; thread branches their cache and its
  // thread. Constant, so that a root can be initialised before any code
  // runs.
  constexpr SchedulerLoopQuarantineBranch(PartitionRoot* root,
                                          ThreadCache* owner,
                                          uint32_t owner_thread_id = 0)
      : root_(root), owner_(owner), owner_thread_id_(owner_thread_id) {}
  SchedulerLoopQuarantineBranch(const SchedulerLoopQuarantineBranch&) = delete;
  SchedulerLoopQuarantineBranch& operator=(
      const SchedulerLoopQuarantineBranch&) = delete;
  ~SchedulerLoopQuarantineBranch();

  void Configure(SchedulerLoopQuarantineRoot* quarantine_root,
                 const SchedulerLoopQuarantineConfig& config);
  // Takes a freed slot, or frees it at once when the branch does not
  // accept it.
  void Quarantine(uintptr_t slot,
                  SlotSpanMetadata* span,
                  size_t bucket_index,
                  size_t slot_size);
  // Releases entries until at most `target` bytes remain.
  void Purge(size_t target);

  // Around each task of the owning thread.
  void EnterTask();
  void LeaveTask();

  bool enabled() const { return enable_; }
  bool leaks_on_destruction() const { return leak_on_destruction_; }
  size_t size() const { return size_; }
  size_t entry_count() const { return count_; }
  const SchedulerLoopQuarantineConfig& config() const { return config_; }

 private:
  struct Entry {
    uintptr_t slot;
    size_t bucket_index;
  };

  void Lock();
  void Unlock();
  void PurgeInternal(size_t target);
  void Append(uintptr_t slot, size_t bucket_index);
  void ShrinkToFit();
  void RaisePurgeDepth(int32_t by);
  void LowerPurgeDepth();

  PartitionRoot* const root_;
  ThreadCache* const owner_;
  const uint32_t owner_thread_id_;
  SchedulerLoopQuarantineRoot* quarantine_root_ = nullptr;
  SRWLOCK lock_ = SRWLOCK_INIT;
  // Seeded from the system's random source before the first draw.
  uint64_t random_[2] = {};
  bool seeded_ = false;
  bool enable_ = false;
  bool zapping_ = false;
  bool leak_on_destruction_ = false;
  bool purge_at_task_end_ = false;
  bool pause_outside_tasks_ = false;
  int32_t task_depth_ = 0;
  uint16_t largest_bucket_index_ = 110;
  int32_t pause_count_ = 0;
  Entry* entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_entries_ = 0;
  size_t size_ = 0;
  std::atomic<uint64_t> capacity_ = 0;
  int32_t purge_depth_ = 0;
  SchedulerLoopQuarantineConfig config_;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_SCHEDULER_LOOP_QUARANTINE_H_
