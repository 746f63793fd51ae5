// The ready tasks of one task queue, in the order in which they must run
// (one immediate and one delayed work queue per task queue), and the sets
// that index, per priority, every work queue with a runnable front task by
// that task's rank.
#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <stddef.h>

#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "base/containers/block_deque.h"
#include "base/task/sequence_manager/indexed_heap.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/values.h"

namespace base::sequence_manager {

class ReadyWorkHeaps;
class TaskQueueImpl;

enum class WorkQueueKind : int32_t {
  kImmediate = 0,
  kDelayed = 1,
};

class WorkQueue {
 public:
  // Blocks of 24 records (4.4 KB) with up to 64 emptied blocks (283 KB)
  // kept for reuse, so that posting and running in turn allocates nothing
  // per task; the memory reclamation gives the spares back.
  using TaskDeque = BlockDeque<QueuedTask, 24>;
  // Room for the tasks one cancellation sweep removes, before it spills to
  // the heap.
  using RemovedTasks = absl::InlinedVector<QueuedTask, 8>;

  // Appends at the back; when it ends, tells the sets if the queue became
  // runnable.
  class AppendScope {
   public:
    explicit AppendScope(WorkQueue* work_queue);
    AppendScope(const AppendScope&) = delete;
    AppendScope& operator=(const AppendScope&) = delete;
    ~AppendScope();

    void Push(QueuedTask task);

   private:
    WorkQueue* const work_queue_;
    const bool was_empty_;
  };

  WorkQueue(TaskQueueImpl* task_queue, const char* name, WorkQueueKind kind);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  const QueuedTask* FrontTask() const {
    return tasks_.empty() ? nullptr : &tasks_.front();
  }
  const QueuedTask* BackTask() const;
  // None when empty or held back by the fence. Inline: the sets ask on
  // every task taken.
  std::optional<TaskRank> FrontTaskRank() const {
    if (tasks_.empty() || IsHeldByFence()) {
      return std::nullopt;
    }
    return tasks_.front().task_rank();
  }

  bool IsWorkQueueEmpty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.size(); }
  const char* name() const { return name_; }
  WorkQueueKind kind() const { return kind_; }
  TaskQueueImpl* task_queue() const { return task_queue_; }

  // Fences: a task whose rank is at or after the fence is not offered.
  // True when a task became runnable.
  bool PlaceFence(TaskRank fence);
  void SetFenceQuietly(TaskRank fence);
  bool LiftFence();
  bool IsHeldByFence() const {
    // An empty queue is held: every later task ranks after the fence.
    return fence_ &&
           (tasks_.empty() || tasks_.front().task_rank() >= *fence_);
  }
  std::optional<TaskRank> fence() const { return fence_; }

  // Puts a deferred task back at the front; it keeps its enqueue order.
  void PushToFront(QueuedTask task);

  // Fills an empty immediate work queue from the task queue's incoming
  // tasks.
  void ReloadFromIncoming();

  QueuedTask TakeFrontTask();
  // The same, moved straight into `task` (the record of the task about to
  // run), without a temporary record on the way.
  void TakeFrontTaskInto(QueuedTask& task);

  // Removes cancelled tasks: only those at the front, or all of them.
  // True when a task was removed.
  bool DropCancelledTasks(bool front_only);

  // Detaches from the sets and hands out the tasks (unregistration).
  TaskDeque TakeAllTasks();

  // Frees the emptied record blocks kept for reuse.
  void ReleaseSpareBlocks() { tasks_.ReleaseSpareBlocks(); }

  // The sets' bookkeeping.
  void SetSets(ReadyWorkHeaps* sets) { sets_ = sets; }
  ReadyWorkHeaps* sets() const { return sets_; }
  void SetSetIndex(size_t index) { set_index_ = index; }
  size_t set_index() const { return set_index_; }
  void SetHeapIndex(HeapIndex index) { heap_index_ = index; }
  void ClearHeapIndex() { heap_index_ = HeapIndex::Invalid(); }
  HeapIndex GetHeapIndex() const { return heap_index_; }

  Value::List Dump(TimeTicks now) const;

 private:
  friend class AppendScope;

  TaskDeque tasks_;
  ReadyWorkHeaps* sets_ = nullptr;
  TaskQueueImpl* const task_queue_;
  size_t set_index_ = 0;
  HeapIndex heap_index_;
  const char* const name_;
  std::optional<TaskRank> fence_;
  const WorkQueueKind kind_;
};

// One heap of work queues per priority, keyed by the rank of their front
// task. Two per selector: over the delayed and over the immediate work
// queues.
class ReadyWorkHeaps {
 public:
  class Observer {
   public:
    virtual void SetBecameEmpty(size_t set_index) = 0;
    virtual void SetBecameNonEmpty(size_t set_index) = 0;

   protected:
    virtual ~Observer() = default;
  };

  struct QueueAndOrder {
    WorkQueue* queue;
    TaskRank order;
  };

  ReadyWorkHeaps(const char* name, Observer* observer, size_t priority_count);
  ReadyWorkHeaps(const ReadyWorkHeaps&) = delete;
  ReadyWorkHeaps& operator=(const ReadyWorkHeaps&) = delete;
  ~ReadyWorkHeaps();

  void AddQueue(WorkQueue* work_queue, size_t set_index);
  void RemoveQueue(WorkQueue* work_queue);
  void MoveQueue(WorkQueue* work_queue, size_t set_index);

  void OnQueueBecameRunnable(WorkQueue* work_queue);
  void OnFrontTaken(WorkQueue* work_queue);
  void OnFrontChanged(WorkQueue* work_queue);
  void OnQueueBlocked(WorkQueue* work_queue);

  std::optional<QueueAndOrder> OldestInSet(size_t set_index) const;
  bool SetIsEmpty(size_t set_index) const;
  const char* name() const { return name_; }

 private:
  struct SetEntry {
    TaskRank key;
    WorkQueue* queue = nullptr;

    void SetHeapIndex(HeapIndex index) { queue->SetHeapIndex(index); }
    void ClearHeapIndex() { queue->ClearHeapIndex(); }
  };
  struct EntrySortsAfter {
    bool operator()(const SetEntry& a, const SetEntry& b) const {
      return b.key < a.key;
    }
  };
  using Heap = IndexedHeap<SetEntry, EntrySortsAfter>;

  // Erases `work_queue` from heap `set_index`; reports an emptied set.
  void EraseFrom(size_t set_index, WorkQueue* work_queue);

  const char* const name_;
  std::vector<Heap> heaps_;
  Observer* const observer_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
