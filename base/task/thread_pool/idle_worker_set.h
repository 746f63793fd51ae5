// The idle workers of a thread group, ordered by ascending sequence number
// (creation order). The head, the oldest idle worker, never carries a
// last-used time; every other member does, from the moment it started
// waiting behind another idle worker, which is what lets an excess worker
// be reclaimed after idling long enough. Holds no references; guarded by
// the group lock.
#ifndef BASE_TASK_THREAD_POOL_IDLE_WORKER_SET_H_
#define BASE_TASK_THREAD_POOL_IDLE_WORKER_SET_H_

#include <cstddef>
#include <set>

namespace base::internal {

class WorkerThread;

class IdleWorkerSet {
 public:
  IdleWorkerSet();
  IdleWorkerSet(const IdleWorkerSet&) = delete;
  IdleWorkerSet& operator=(const IdleWorkerSet&) = delete;
  ~IdleWorkerSet();

  // No effect on the order when `worker` is already present.
  void Insert(WorkerThread* worker);
  // Removes the head (null when empty); the new head loses its last-used
  // time.
  WorkerThread* Take();
  WorkerThread* Peek() const;
  void Remove(WorkerThread* worker);
  bool Contains(WorkerThread* worker) const;
  // Forgets every member (the group's join, before its workers go).
  void Clear() { set_.clear(); }

  size_t Size() const { return set_.size(); }
  bool IsEmpty() const { return set_.empty(); }

 private:
  struct BySequenceNumber {
    bool operator()(const WorkerThread* a, const WorkerThread* b) const;
  };

  std::set<WorkerThread*, BySequenceNumber> set_;
};

}  // namespace base::internal

#endif  // BASE_TASK_THREAD_POOL_IDLE_WORKER_SET_H_
