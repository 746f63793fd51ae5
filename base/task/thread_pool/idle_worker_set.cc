/*
 * Keeps idle workers sorted by sequence number and starts or ends their unused periods as the head
 * changes. Insert starts the period of whichever worker ends up behind the head, while Take and
 * Remove end it for a worker that moves up to the head or leaves.
 */
#include "base/task/thread_pool/idle_worker_set.h"

#include "base/check.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base::internal {

bool IdleWorkerSet::BySequenceNumber::operator()(const WorkerThread* a,
                                                 const WorkerThread* b) const {
  return a->sequence_num() < b->sequence_num();
}

IdleWorkerSet::IdleWorkerSet() = default;
IdleWorkerSet::~IdleWorkerSet() = default;

void IdleWorkerSet::Insert(WorkerThread* worker) {
  CHECK(worker);
  WorkerThread* const previous_head = Peek();
  // Leaving early matters when the head is inserted again: previous_head would be the worker
  // itself, and the code below would start an unused period on the head.
  if (!set_.insert(worker).second) {
    return;
  }
  if (*set_.begin() == worker) {
    // The new head waits first: the former head now waits behind it.
    if (previous_head) {
      previous_head->BeginUnusedPeriod();
    }
  } else {
    worker->BeginUnusedPeriod();
  }
}

WorkerThread* IdleWorkerSet::Take() {
  if (set_.empty()) {
    return nullptr;
  }
  WorkerThread* const worker = *set_.begin();
  set_.erase(set_.begin());
  if (!set_.empty()) {
    (*set_.begin())->EndUnusedPeriod();
  }
  return worker;
}

WorkerThread* IdleWorkerSet::Peek() const {
  return set_.empty() ? nullptr : *set_.begin();
}

void IdleWorkerSet::Remove(WorkerThread* worker) {
  if (Peek() == worker) {
    Take();
    return;
  }
  if (set_.erase(worker)) {
    worker->EndUnusedPeriod();
  }
}

bool IdleWorkerSet::Contains(WorkerThread* worker) const {
  return set_.contains(worker);
}

}  // namespace base::internal
