// A binary heap of admitted task sources ordered by `SortKey`, the queue of
// a thread group or of a single-thread worker. Each source records its
// entry index, so it can be removed or re-sorted in place. Guarded by its
// owner's lock.
#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_QUEUE_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_QUEUE_H_

#include <cstddef>
#include <vector>

#include "base/task/thread_pool/task_source.h"

namespace base::internal {

class TaskSourceQueue {
 public:
  TaskSourceQueue();
  TaskSourceQueue(const TaskSourceQueue&) = delete;
  TaskSourceQueue& operator=(const TaskSourceQueue&) = delete;
  // When marked clear-on-destroy, runs the `Clear` task of every source
  // still queued (so their tasks die while the pool exists); then releases
  // every entry.
  ~TaskSourceQueue();

  void Push(AdmittedTaskSource task_source, const SortKey& sort_key);
  // Not empty.
  AdmittedTaskSource PopTop();
  const SortKey& TopSortKey() const;
  TaskSource* TopTaskSource() const;
  // Empty when `task_source` is not queued here.
  AdmittedTaskSource Remove(TaskSource* task_source);
  // Nothing when `task_source` is not queued here.
  void Resort(TaskSource* task_source, const SortKey& sort_key);

  bool IsEmpty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  // Entries whose priority is above best-effort / best-effort.
  size_t NumForeground() const { return num_foreground_; }
  size_t NumBestEffort() const { return num_best_effort_; }

  void Swap(TaskSourceQueue& other);
  void MarkClearOnDestroy() { clear_on_destroy_ = true; }

 private:
  struct Entry {
    AdmittedTaskSource task_source;
    SortKey sort_key;
  };

  void Count(const SortKey& sort_key, int delta);
  void Place(size_t index, Entry entry);
  void SiftUp(size_t index, Entry entry);
  void SiftDownHole(size_t index);
  Entry TakeAt(size_t index);

  std::vector<Entry> entries_;
  size_t num_foreground_ = 0;
  size_t num_best_effort_ = 0;
  bool clear_on_destroy_ = false;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_QUEUE_H_
