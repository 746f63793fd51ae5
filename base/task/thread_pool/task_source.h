// Work reaches pool workers as task sources. The only kind is `Sequence`:
// one per one-off post (parallel), one per pool sequenced runner, one per
// pool single-thread runner. A task source admitted by the `TaskTracker`
// travels as an `AdmittedTaskSource`; groups keep them in a
// `TaskSourceQueue` ordered by `SortKey`.
#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/task.h"
#include "base/threading/sequence_token.h"
#include "base/time/time.h"

namespace base {
class SequenceTaskRunner;
class SingleThreadTaskRunner;
namespace internal {
class SequenceLocalStorageMap;
}  // namespace internal
}  // namespace base

namespace base::internal {

class TaskTracker;

enum class TaskSourceExecutionMode : uint8_t {
  kParallel = 0,
  kSequenced = 1,
  kSingleThread = 2,
};

// Orders the entries of a group's queue: higher priority first, then fewer
// workers, then the earlier ready time.
struct SortKey {
  SortKey() = default;
  SortKey(int32_t priority, uint8_t worker_count, TimeTicks ready_time)
      : priority(priority),
        worker_count(worker_count),
        ready_time(ready_time) {}

  // Whether an entry with this key comes before one with `other`.
  bool ComesBefore(const SortKey& other) const {
    if (priority != other.priority) {
      return priority > other.priority;
    }
    if (worker_count != other.worker_count) {
      return worker_count < other.worker_count;
    }
    return ready_time < other.ready_time;
  }
  bool operator==(const SortKey& other) const = default;

  int32_t priority = 0;
  uint8_t worker_count = 0;
  TimeTicks ready_time;
};

// What a running task of a source sees as its sequence.
struct ExecutionEnvironment {
  SequenceToken token;
  SequenceLocalStorageMap* sequence_local_storage = nullptr;
  SingleThreadTaskRunner* single_thread_task_runner = nullptr;
  SequenceTaskRunner* sequenced_task_runner = nullptr;
};

// The effective priority (0 to 4; it picks the thread group) of attributes
// posted from a context of `context_priority`, with or without inheritance.
int32_t EffectivePriorityOf(const TaskAttributes& attributes,
                            int32_t context_priority,
                            bool inherit);

// The context priority to capture for a new task source on the calling
// thread: the value set by the running pool task's `ContextPriorityScope`,
// else the thread's own priority (2 when it has none).
int32_t CurrentContextPriority();

class TaskSource : public ThreadSafeRefCounted<TaskSource> {
 public:
  enum class RunStatus {
    kDisallowed,
    kAllowedNotSaturated,
    // A sequence never runs two tasks at once.
    kAllowedSaturated,
  };

  // Holds the source's lock until it ends or is moved from.
  class Transaction {
   public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    TaskSource* task_source() const { return task_source_; }
    explicit operator bool() const { return task_source_ != nullptr; }

    // Stores `priority` as explicit and recomputes the effective priority.
    void SetPriority(TaskPriority priority);
    const TaskAttributes& attributes() const {
      return task_source_->attributes_;
    }
    // Releases the lock early.
    void Release();

   protected:
    explicit Transaction(TaskSource* task_source);

   private:
    friend class TaskSource;
    TaskSource* task_source_;
  };

  TaskSource(const TaskSource&) = delete;
  TaskSource& operator=(const TaskSource&) = delete;

  Transaction BeginTransaction();

  virtual ExecutionEnvironment ExecutionEnvironmentOf() = 0;
  virtual size_t RemainingConcurrency() const = 0;
  virtual SortKey CurrentSortKey() const = 0;
  virtual TimeTicks DelayedSortTime() const = 0;
  virtual bool HasReadyTasks(TimeTicks now) const = 0;
  // True when the caller must register and enqueue the source.
  virtual bool MarkQueued() = 0;
  // Called by a group under its lock when a worker takes the source.
  virtual RunStatus BeginRun() = 0;

  // These take the source's lock unless `transaction` is given.
  std::optional<PoolTask> TakeNextTask(Transaction* transaction = nullptr);
  // False when the source is empty and must not be re-enqueued.
  bool FinishRun(Transaction* transaction = nullptr);
  bool ShouldRequeue(TimeTicks now, Transaction* transaction = nullptr);
  // A task whose run destroys everything still queued.
  std::optional<PoolTask> Clear(Transaction* transaction = nullptr);

  // Fixed at construction.
  TaskShutdownBehaviour shutdown_behaviour() const {
    return shutdown_behaviour_;
  }
  ThreadPolicy thread_policy() const { return thread_policy_; }
  TaskSourceExecutionMode execution_mode() const { return execution_mode_; }
  int32_t context_priority() const { return context_priority_; }
  bool inherit() const { return inherit_; }
  // The priority may change: read it under a transaction where that
  // matters.
  TaskAttributes attributes_unsafe() const { return attributes_; }
  int32_t effective_priority() const {
    return effective_priority_.load(std::memory_order_relaxed);
  }
  TaskPriority priority_unsafe() const {
    return static_cast<TaskPriority>(priority_.load(std::memory_order_relaxed));
  }

  // Written by `TaskSourceQueue` under the owning group's lock; -1 when not
  // queued.
  int64_t queue_position() const { return queue_position_; }
  void set_queue_position(int64_t position) { queue_position_ = position; }

 protected:
  friend class ThreadSafeRefCounted<TaskSource>;

  TaskSource(const TaskAttributes& attributes,
             TaskSourceExecutionMode execution_mode,
             int32_t context_priority,
             bool inherit);
  virtual ~TaskSource();

  virtual std::optional<PoolTask> TakeNextTaskLocked() = 0;
  virtual bool FinishRunLocked() = 0;
  virtual bool ShouldRequeueLocked(TimeTicks now) = 0;
  virtual std::optional<PoolTask> ClearLocked() = 0;

  Lock lock_;

 private:
  TaskAttributes attributes_;
  const TaskShutdownBehaviour shutdown_behaviour_;
  const ThreadPolicy thread_policy_;
  std::atomic<int32_t> effective_priority_;
  std::atomic<uint8_t> priority_;
  const int32_t context_priority_;
  const bool inherit_;
  int64_t queue_position_ = -1;
  const TaskSourceExecutionMode execution_mode_;
};

// A task source admitted by a `TaskTracker`. Releasing a non-empty one asks
// the tracker to unregister the source; a moved-from one releases nothing.
class AdmittedTaskSource {
 public:
  AdmittedTaskSource() = default;
  AdmittedTaskSource(std::nullptr_t) {}
  AdmittedTaskSource(AdmittedTaskSource&& other) noexcept;
  AdmittedTaskSource& operator=(AdmittedTaskSource&& other) noexcept;
  AdmittedTaskSource(const AdmittedTaskSource&) = delete;
  AdmittedTaskSource& operator=(const AdmittedTaskSource&) = delete;
  ~AdmittedTaskSource();

  TaskSource* get() const { return task_source_.get(); }
  TaskSource* operator->() const { return task_source_.get(); }
  TaskSource& operator*() const { return *task_source_; }
  explicit operator bool() const { return task_source_ != nullptr; }

  // Unregisters now (same as destruction).
  void Reset();

  // Wrapping without admission, for the tracker and tests of queues.
  static AdmittedTaskSource CreateForTesting(
      SharedRef<TaskSource> task_source,
      TaskTracker* task_tracker = nullptr);

 private:
  friend class TaskTracker;
  AdmittedTaskSource(SharedRef<TaskSource> task_source,
                     TaskTracker* task_tracker);

  SharedRef<TaskSource> task_source_;
  TaskTracker* task_tracker_ = nullptr;
};

// An admitted source with its open transaction, as groups receive it.
struct AdmittedTaskSourceAndTransaction {
  AdmittedTaskSourceAndTransaction(AdmittedTaskSource task_source,
                                   TaskSource::Transaction transaction);
  AdmittedTaskSourceAndTransaction(
      AdmittedTaskSourceAndTransaction&& other) noexcept;
  AdmittedTaskSourceAndTransaction& operator=(
      AdmittedTaskSourceAndTransaction&&) = delete;
  ~AdmittedTaskSourceAndTransaction();

  // Opens the transaction of `task_source`.
  static AdmittedTaskSourceAndTransaction FromAdmittedTaskSource(
      AdmittedTaskSource task_source);

  AdmittedTaskSource task_source;
  TaskSource::Transaction transaction;
};

// The queued tasks of one sequence.
class Sequence : public TaskSource {
 public:
  class Transaction : public TaskSource::Transaction {
   public:
    Transaction(Transaction&& other) noexcept = default;
    ~Transaction() = default;

    // True when the sequence was not yet queued: the caller then registers
    // it with the tracker and enqueues it after pushing.
    bool MarkQueued();
    // Fatal for a null callback.
    void PushTask(PoolTask task);

    Sequence* sequence() const { return static_cast<Sequence*>(task_source()); }

   private:
    friend class Sequence;
    explicit Transaction(Sequence* sequence);
  };

  // `task_runner` (none for one-off posts) is referenced only while the
  // sequence holds queued work.
  Sequence(const TaskAttributes& attributes,
           SequenceTaskRunner* task_runner,
           TaskSourceExecutionMode execution_mode,
           int32_t context_priority,
           bool inherit);

  Transaction BeginTransaction();

  // TaskSource:
  ExecutionEnvironment ExecutionEnvironmentOf() override;
  size_t RemainingConcurrency() const override;
  SortKey CurrentSortKey() const override;
  TimeTicks DelayedSortTime() const override;
  bool HasReadyTasks(TimeTicks now) const override;
  bool MarkQueued() override;
  RunStatus BeginRun() override;

  const SequenceToken& token() const { return token_; }
  // The owning runner; none for one-off posts.
  SequenceTaskRunner* task_runner() const { return task_runner_; }
  bool has_worker_for_testing() const {
    return has_worker_.load(std::memory_order_relaxed);
  }
  size_t size_for_testing();
  size_t capacity_for_testing();

 private:
  ~Sequence() override;

  std::optional<PoolTask> TakeNextTaskLocked() override;
  bool FinishRunLocked() override;
  bool ShouldRequeueLocked(TimeTicks now) override;
  std::optional<PoolTask> ClearLocked() override;

  void PushTaskLocked(PoolTask task);
  size_t SizeLocked() const;
  size_t UsableCapacityLocked() const;
  void ResizeLocked(size_t usable);

  const SequenceToken token_;
  SequenceTaskRunner* const task_runner_;
  SharedRef<SequenceTaskRunner> task_runner_ref_;
  // Ring buffer; one slot stays free.
  std::unique_ptr<PoolTask[]> slots_;
  size_t slot_count_ = 0;
  size_t first_ = 0;
  size_t end_ = 0;
  // Read without the lock by sort-key queries of the group.
  std::atomic<int64_t> ready_time_us_{0};
  std::atomic<bool> has_worker_{false};
  std::atomic<bool> queued_{false};
  std::unique_ptr<SequenceLocalStorageMap> sequence_local_storage_;
};

// Sets the calling thread's context priority while a task of `task_source`
// runs: the smaller of the thread's own priority and the source's effective
// priority.
class ContextPriorityScope {
 public:
  explicit ContextPriorityScope(const TaskSource& task_source);
  ContextPriorityScope(const ContextPriorityScope&) = delete;
  ContextPriorityScope& operator=(const ContextPriorityScope&) = delete;
  ~ContextPriorityScope();

 private:
  const int32_t previous_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_H_
