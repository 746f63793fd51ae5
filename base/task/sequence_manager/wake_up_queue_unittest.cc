/*
 * Checks when a changed wake-up entry is reported and which entry counts as the earliest. A
 * subclass of WakeUpQueue stores each report in a vector, so a test can set entries for two real
 * task queues and compare the vector and NextWakeUp() with what it set. The entries lie at fixed
 * times past 10 s, while the time passed in stays at 1 s.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <optional>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::ManualSequence;
using test::TestTickClock;

class RecordingWakeUpQueue : public WakeUpQueue {
 public:
  explicit RecordingWakeUpQueue(SharedRef<ThreadBinding> binding)
      : WakeUpQueue(std::move(binding)) {}
  ~RecordingWakeUpQueue() override = default;

  void ForgetQueue(TaskQueueImpl* queue) override {
    CachedNow now(TimeTicks() + Seconds(1));
    RemoveQueue(queue, &now);
  }
  const char* Name() const override { return "RecordingWakeUpQueue"; }

  std::vector<std::optional<WakeUp>> reports;

 private:
  // The base class calls this when the earliest entry changes; none is recorded too, as the sign
  // that the last entry went.
  void ReportNextWakeUp(CachedNow&, std::optional<WakeUp> wake_up) override {
    reports.push_back(wake_up);
  }
};

class WakeUpQueueTest : public testing::Test {
 protected:
  // At(50) is 10.05 s; by default the wake-up has no leeway, so it sorts by exactly that time.
  WakeUp At(int ms,
            RunTimePolicy policy = RunTimePolicy::kPrecise,
            int leeway_ms = 0) {
    return WakeUp{base_ + Milliseconds(ms), Milliseconds(leeway_ms), policy};
  }

  TestTickClock clock_;
  ManualSequence sequence_{&clock_};
  TaskQueueHandle a_ = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  TaskQueueHandle b_ = sequence_.manager()->MakeTaskQueue(QueueCreationSpec(4));
  // Declared after the handles and so destroyed before them, while the task queues its entries may
  // point to still exist.
  RecordingWakeUpQueue queue_{sequence_.manager()->thread_binding()};
  TimeTicks base_ = TimeTicks() + Seconds(10);
  CachedNow now_{TimeTicks() + Seconds(1)};
};

TEST_F(WakeUpQueueTest, ReportsOnlyChangesOfTheEarliestWakeUp) {
  queue_.SetQueueWakeUp(a_.get(), now_, At(50));
  ASSERT_EQ(queue_.reports.size(), 1u);
  EXPECT_EQ(queue_.reports[0], At(50));
  // The same value again: nothing.
  queue_.SetQueueWakeUp(a_.get(), now_, At(50));
  EXPECT_EQ(queue_.reports.size(), 1u);
  // A later entry does not change the earliest one.
  queue_.SetQueueWakeUp(b_.get(), now_, At(80));
  EXPECT_EQ(queue_.reports.size(), 1u);
  // An earlier one does.
  queue_.SetQueueWakeUp(b_.get(), now_, At(20));
  ASSERT_EQ(queue_.reports.size(), 2u);
  EXPECT_EQ(queue_.reports[1], At(20));
  EXPECT_EQ(queue_.NextWakeUp(), At(20));
  // Removing one that is not the earliest reports nothing.
  queue_.SetQueueWakeUp(a_.get(), now_, std::nullopt);
  EXPECT_EQ(queue_.reports.size(), 2u);
  // Removing the only one reports none.
  queue_.SetQueueWakeUp(b_.get(), now_, std::nullopt);
  ASSERT_EQ(queue_.reports.size(), 3u);
  EXPECT_EQ(queue_.reports[2], std::nullopt);
  // The heap position is kept in the task queue itself, so removal must reset it there.
  EXPECT_FALSE(a_->wake_up_heap_index().IsValid());
}

TEST_F(WakeUpQueueTest, OrdersByLatestTime) {
  // Late-allowed with 8 ms leeway sorts as if 8 ms later.
  queue_.SetQueueWakeUp(a_.get(), now_,
                        At(10, RunTimePolicy::kFlexibleLate, 8));
  // a_ counts as 10 + 8 = 18, so b_ at 15 comes first although its nominal time is later.
  queue_.SetQueueWakeUp(b_.get(), now_, At(15));
  EXPECT_EQ(queue_.NextWakeUp(), At(15));
  queue_.SetQueueWakeUp(b_.get(), now_, std::nullopt);
  queue_.SetQueueWakeUp(a_.get(), now_, std::nullopt);
}

TEST(WakeUpTest, EarlyAllowedIsRipeLeewayBeforeItsTime) {
  const TimeTicks t = TimeTicks() + Seconds(5);
  const WakeUp early{t, Milliseconds(8), RunTimePolicy::kFlexibleEarly};
  // The leeway widens the window to one side only: 4.992 to 5 s here, 5 to 5.008 s for the late
  // case.
  EXPECT_EQ(early.earliest_time(), t - Milliseconds(8));
  EXPECT_EQ(early.latest_time(), t);
  const WakeUp late{t, Milliseconds(8), RunTimePolicy::kFlexibleLate};
  EXPECT_EQ(late.earliest_time(), t);
  EXPECT_EQ(late.latest_time(), t + Milliseconds(8));
}

}  // namespace
}  // namespace base::sequence_manager
