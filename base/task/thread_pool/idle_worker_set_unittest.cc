/*
 * Checks the order of the idle set and which workers carry a last-used time as members join, move
 * up to the head and leave. The workers are real WorkerThread objects with a delegate that has no
 * work, and no test starts them, so sequence numbers and calls on the set alone decide the
 * results.
 */
#include "base/task/thread_pool/idle_worker_set.h"

#include <memory>

#include "base/memory/ref_counted.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

// Gives a WorkerThread the delegate it is built with. Its fetches return an empty task source and
// its sleep has no limit.
class NoWorkDelegate : public WorkerDelegate {
 public:
  WorkerThreadLabel GetThreadLabel() const override {
    return WorkerThreadLabel::kPooled;
  }
  void OnMainEntry(WorkerThread* worker) override {}
  AdmittedTaskSource FetchWork(WorkerThread* worker) override {
    return AdmittedTaskSource();
  }
  AdmittedTaskSource ExchangeTaskSource(AdmittedTaskSource task_source,
                                        WorkerThread* worker) override {
    return AdmittedTaskSource();
  }
  TimeDelta GetSleepTimeout() override { return TimeDelta::Max(); }
};

class IdleWorkerSetTest : public testing::Test {
 protected:
  // Never started.
  SharedRef<WorkerThread> MakeWorker(size_t sequence_num) {
    return MakeSharedRef<WorkerThread>(ThreadType::kDefault,
                                       std::make_unique<NoWorkDelegate>(),
                                       tracker_.GetTrackedRef(), sequence_num);
  }

  // The workers hold a tracked reference to this. As a fixture member it outlives them, because
  // they are locals of the test bodies.
  TaskTracker tracker_;
};

TEST_F(IdleWorkerSetTest, OldestWorkerComesFirstWithoutALastUsedTime) {
  SharedRef<WorkerThread> w1 = MakeWorker(1);
  SharedRef<WorkerThread> w2 = MakeWorker(2);
  SharedRef<WorkerThread> w3 = MakeWorker(3);
  IdleWorkerSet set;
  // Inserting in the order 3, 1, 2 shows that the position comes from the sequence number and not
  // from the time of insertion.
  set.Insert(w3.get());
  EXPECT_TRUE(w3->GetLastUsedTime().is_null());
  set.Insert(w1.get());
  set.Insert(w2.get());
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_EQ(set.Peek(), w1.get());
  EXPECT_TRUE(w1->GetLastUsedTime().is_null());
  // 3 lost the head to 1; 2 joined behind it.
  EXPECT_FALSE(w2->GetLastUsedTime().is_null());
  EXPECT_FALSE(w3->GetLastUsedTime().is_null());

  EXPECT_EQ(set.Take(), w1.get());
  EXPECT_EQ(set.Peek(), w2.get());
  EXPECT_TRUE(w2->GetLastUsedTime().is_null());
  EXPECT_FALSE(w3->GetLastUsedTime().is_null());
  // Taking 2 leaves 3 as the head, which ends its unused period before it is taken itself.
  EXPECT_EQ(set.Take(), w2.get());
  EXPECT_EQ(set.Take(), w3.get());
  EXPECT_TRUE(w3->GetLastUsedTime().is_null());
  EXPECT_EQ(set.Take(), nullptr);
  EXPECT_TRUE(set.IsEmpty());
}

TEST_F(IdleWorkerSetTest, InsertingAMemberAgainChangesNothing) {
  SharedRef<WorkerThread> w1 = MakeWorker(1);
  SharedRef<WorkerThread> w2 = MakeWorker(2);
  IdleWorkerSet set;
  set.Insert(w1.get());
  set.Insert(w2.get());
  const TimeTicks marked = w2->GetLastUsedTime();
  // The head and a waiting member take different paths in Insert, so both are inserted again;
  // neither may start a new period.
  set.Insert(w1.get());
  set.Insert(w2.get());
  EXPECT_EQ(set.Size(), 2u);
  EXPECT_TRUE(w1->GetLastUsedTime().is_null());
  EXPECT_EQ(w2->GetLastUsedTime(), marked);
}

TEST_F(IdleWorkerSetTest, RemovingAWorkerKeepsTheOthersInOrder) {
  SharedRef<WorkerThread> w1 = MakeWorker(1);
  SharedRef<WorkerThread> w2 = MakeWorker(2);
  SharedRef<WorkerThread> w3 = MakeWorker(3);
  IdleWorkerSet set;
  set.Insert(w1.get());
  set.Insert(w2.get());
  set.Insert(w3.get());
  set.Remove(w2.get());
  EXPECT_FALSE(set.Contains(w2.get()));
  EXPECT_TRUE(w2->GetLastUsedTime().is_null());
  // 1 is the head, so this removal goes through Take and promotes 3, whereas removing 2 above left
  // the head as it was.
  set.Remove(w1.get());
  // The new head carries no last-used time.
  EXPECT_EQ(set.Peek(), w3.get());
  EXPECT_TRUE(w3->GetLastUsedTime().is_null());
  // Removing a non-member does nothing.
  set.Remove(w1.get());
  EXPECT_EQ(set.Size(), 1u);
}

}  // namespace
}  // namespace base::internal
