/*
 * Holds the ready tasks of a task queue in run order and keeps, for each priority, a heap of the
 * work queues whose front task may run. When the front task or the fence changes, a WorkQueue
 * reports it to its ReadyWorkHeaps, which inserts, re-keys or erases the queue's entry and tells
 * the observer when a heap turns empty or non-empty. A valid heap index marks a queue that is in a
 * heap; the handlers check or test it, so a change must be reported with the matching call.
 * Nothing here takes a lock.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

WorkQueue::AppendScope::AppendScope(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->tasks_.empty()) {}

// A batch is announced once, at its end. If the queue already had tasks, the pushes leave its
// front, and so its heap key, as it was.
WorkQueue::AppendScope::~AppendScope() {
  if (was_empty_ && !work_queue_->tasks_.empty() && work_queue_->sets_ &&
      !work_queue_->IsHeldByFence()) {
    work_queue_->sets_->OnQueueBecameRunnable(work_queue_);
  }
}

void WorkQueue::AppendScope::Push(QueuedTask task) {
  CHECK(!task.callback.is_null());
  work_queue_->tasks_.push_back(std::move(task));
}

WorkQueue::WorkQueue(TaskQueueImpl* task_queue,
                     const char* name,
                     WorkQueueKind kind)
    : task_queue_(task_queue), name_(name), kind_(kind) {}

WorkQueue::~WorkQueue() {
  // Heap entries point to the queue without owning it, so RemoveQueue() must come first.
  CHECK(!sets_);
}

const QueuedTask* WorkQueue::BackTask() const {
  return tasks_.empty() ? nullptr : &tasks_.back();
}

bool WorkQueue::PlaceFence(TaskRank fence) {
  const bool was_held = IsHeldByFence();
  fence_ = fence;
  if (!sets_) {
    return false;
  }
  if (!tasks_.empty() && was_held && !IsHeldByFence()) {
    sets_->OnQueueBecameRunnable(this);
    return true;
  }
  // Also reached when the old fence held the queue already; it is then in no heap and the call
  // does nothing.
  if (IsHeldByFence()) {
    sets_->OnQueueBlocked(this);
  }
  return false;
}

// The heap entry keeps its place and key, so the caller must see to it that they still fit the new
// fence.
void WorkQueue::SetFenceQuietly(TaskRank fence) {
  fence_ = fence;
}

bool WorkQueue::LiftFence() {
  const bool was_held = IsHeldByFence();
  fence_.reset();
  if (was_held && sets_ && !tasks_.empty()) {
    sets_->OnQueueBecameRunnable(this);
    return true;
  }
  return false;
}

void WorkQueue::PushToFront(QueuedTask task) {
  const bool was_empty = tasks_.empty();
  const bool was_held = IsHeldByFence();
  tasks_.push_front(std::move(task));
  if (!sets_ || IsHeldByFence()) {
    return;
  }
  // An empty or held queue had no heap entry. A held one is freed here when its old front ranks at
  // or after the fence but the returned task ranks before it.
  if (was_empty || was_held) {
    sets_->OnQueueBecameRunnable(this);
  } else {
    sets_->OnFrontChanged(this);
  }
}

void WorkQueue::ReloadFromIncoming() {
  CHECK(tasks_.empty());
  task_queue_->TakeIncomingImmediateTasks(&tasks_);
  if (tasks_.empty()) {
    return;
  }
  if (sets_ && !IsHeldByFence()) {
    sets_->OnQueueBecameRunnable(this);
  }
}

QueuedTask WorkQueue::TakeFrontTask() {
  QueuedTask task;
  TakeFrontTaskInto(task);
  return task;
}

void WorkQueue::TakeFrontTaskInto(QueuedTask& task) {
  CHECK(!tasks_.empty());
  CHECK(sets_);
  task = std::move(tasks_.front());
  tasks_.pop_front();
  if (tasks_.empty() && kind_ == WorkQueueKind::kImmediate) {
    // The next front comes from the incoming queue, before the sets look.
    task_queue_->TakeIncomingImmediateTasks(&tasks_);
  }
  // Until this call the heap entry still has the rank of the task just taken. The queue must be at
  // the top of its priority's heap, which OnFrontTaken() checks.
  sets_->OnFrontTaken(this);
  task_queue_->TraceQueueSize();
}

bool WorkQueue::DropCancelledTasks(bool front_only) {
  if (tasks_.empty()) {
    return false;
  }
  // The selector asks before every task; a live front needs no sweep.
  if (front_only) {
    CHECK(!tasks_.front().callback.is_null());
    if (!tasks_.front().IsCancelled()) {
      return false;
    }
  }
  RemovedTasks removed;
  if (front_only) {
    // With cancelled, cancelled, live, cancelled this leaves live, cancelled.
    while (!tasks_.empty()) {
      CHECK(!tasks_.front().callback.is_null());
      if (!tasks_.front().IsCancelled()) {
        break;
      }
      removed.push_back(std::move(tasks_.front()));
      tasks_.pop_front();
    }
  } else {
    TaskDeque kept;
    for (QueuedTask& task : tasks_) {
      CHECK(!task.callback.is_null());
      if (task.IsCancelled()) {
        removed.push_back(std::move(task));
      } else {
        kept.push_back(std::move(task));
      }
    }
    if (!removed.empty()) {
      tasks_.swap(kept);
    }
  }
  if (removed.empty()) {
    return false;
  }
  // Tasks reloaded here are not checked for cancellation, so the new front may be a cancelled one.
  if (tasks_.empty() && kind_ == WorkQueueKind::kImmediate) {
    task_queue_->TakeIncomingImmediateTasks(&tasks_);
  }
  if (heap_index_.IsValid()) {
    sets_->OnFrontChanged(this);
  } else if (sets_ && !tasks_.empty() && !IsHeldByFence()) {
    // Reloaded into an empty queue that was in no heap.
    sets_->OnQueueBecameRunnable(this);
  }
  task_queue_->TraceQueueSize();
  // Destroyed only now: the queue and its set are consistent again.
  removed.clear();
  return true;
}

WorkQueue::TaskDeque WorkQueue::TakeAllTasks() {
  TaskDeque tasks;
  tasks.swap(tasks_);
  return tasks;
}

Value::List WorkQueue::Dump(TimeTicks now) const {
  Value::List list;
  for (const QueuedTask& task : tasks_) {
    list.Append(Value(TaskAsValue(task, now)));
  }
  return list;
}

ReadyWorkHeaps::ReadyWorkHeaps(const char* name,
                               Observer* observer,
                               size_t priority_count)
    : name_(name), observer_(observer) {
  heaps_.resize(priority_count);
}

ReadyWorkHeaps::~ReadyWorkHeaps() = default;

// The sets and the index are stored even for a queue with nothing to offer, because its later
// reports find the right heap by them. `set_index` must be below the priority count given to the
// constructor.
void ReadyWorkHeaps::AddQueue(WorkQueue* work_queue, size_t set_index) {
  const std::optional<TaskRank> key = work_queue->FrontTaskRank();
  work_queue->SetSets(this);
  work_queue->SetSetIndex(set_index);
  if (!key) {
    return;
  }
  const bool was_empty = heaps_[set_index].empty();
  heaps_[set_index].insert(SetEntry{*key, work_queue});
  if (was_empty) {
    observer_->SetBecameNonEmpty(set_index);
  }
}

void ReadyWorkHeaps::RemoveQueue(WorkQueue* work_queue) {
  work_queue->SetSets(nullptr);
  if (work_queue->GetHeapIndex().IsValid()) {
    EraseFrom(work_queue->set_index(), work_queue);
  }
}

void ReadyWorkHeaps::MoveQueue(WorkQueue* work_queue, size_t set_index) {
  const std::optional<TaskRank> key = work_queue->FrontTaskRank();
  const size_t old_index = work_queue->set_index();
  work_queue->SetSetIndex(set_index);
  if (!key || !work_queue->GetHeapIndex().IsValid()) {
    return;
  }
  heaps_[old_index].erase(work_queue->GetHeapIndex());
  const bool was_empty = heaps_[set_index].empty();
  heaps_[set_index].insert(SetEntry{*key, work_queue});
  // The new set is reported before the old one, so moving the only runnable queue does not show
  // the observer a moment without work.
  if (was_empty) {
    observer_->SetBecameNonEmpty(set_index);
  }
  if (heaps_[old_index].empty()) {
    observer_->SetBecameEmpty(old_index);
  }
}

void ReadyWorkHeaps::OnQueueBecameRunnable(WorkQueue* work_queue) {
  const size_t set_index = work_queue->set_index();
  const std::optional<TaskRank> key = work_queue->FrontTaskRank();
  // Calling this for a queue that is empty, held or already in a heap is fatal; a changed front
  // goes to OnFrontChanged() instead.
  CHECK(key);
  CHECK(!work_queue->GetHeapIndex().IsValid());
  const bool was_empty = heaps_[set_index].empty();
  heaps_[set_index].insert(SetEntry{*key, work_queue});
  if (was_empty) {
    observer_->SetBecameNonEmpty(set_index);
  }
}

void ReadyWorkHeaps::OnFrontTaken(WorkQueue* work_queue) {
  const size_t set_index = work_queue->set_index();
  Heap& heap = heaps_[set_index];
  CHECK(work_queue->GetHeapIndex() == HeapIndex(0));
  if (const std::optional<TaskRank> key = work_queue->FrontTaskRank()) {
    // The entry is re-keyed in place of a pop and an insert, so the set does not turn empty in
    // between and the observer hears nothing.
    heap.ReplaceTop(SetEntry{*key, work_queue});
    return;
  }
  heap.pop();
  if (heap.empty()) {
    observer_->SetBecameEmpty(set_index);
  }
}

void ReadyWorkHeaps::OnFrontChanged(WorkQueue* work_queue) {
  const size_t set_index = work_queue->set_index();
  CHECK(work_queue->GetHeapIndex().IsValid());
  // No rank means that the queue was emptied or its front is now held, so the entry goes.
  if (const std::optional<TaskRank> key = work_queue->FrontTaskRank()) {
    heaps_[set_index].Replace(work_queue->GetHeapIndex(),
                              SetEntry{*key, work_queue});
    return;
  }
  EraseFrom(set_index, work_queue);
}

void ReadyWorkHeaps::OnQueueBlocked(WorkQueue* work_queue) {
  if (work_queue->GetHeapIndex().IsValid()) {
    EraseFrom(work_queue->set_index(), work_queue);
  }
}

std::optional<ReadyWorkHeaps::QueueAndOrder> ReadyWorkHeaps::OldestInSet(
    size_t set_index) const {
  const Heap& heap = heaps_[set_index];
  if (heap.empty()) {
    return std::nullopt;
  }
  return QueueAndOrder{heap.top().queue, heap.top().key};
}

bool ReadyWorkHeaps::SetIsEmpty(size_t set_index) const {
  return heaps_[set_index].empty();
}

void ReadyWorkHeaps::EraseFrom(size_t set_index, WorkQueue* work_queue) {
  heaps_[set_index].erase(work_queue->GetHeapIndex());
  if (heaps_[set_index].empty()) {
    observer_->SetBecameEmpty(set_index);
  }
}

}  // namespace base::sequence_manager
