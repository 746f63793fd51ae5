#include "brisel/updater/policy/policy_fetcher.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "brisel/updater/policy/default_values_policy_manager.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

struct Answer {
  int result;
  bool has_source;
};

class TimedCallbackTest : public ::testing::Test {
 protected:
  PolicyFetcher::Callback Recorder() {
    return base::BindOnce(
        [](std::vector<Answer>* answers, int result,
           base::SharedRef<PolicyManagerInterface> source) {
          answers->push_back({result, static_cast<bool>(source)});
        },
        &answers_);
  }

  // Delayed tasks run in the order of their due times, so once a task due
  // after `delay` has run, every task due earlier has run too.
  void RunPast(base::TimeDelta delay) {
    base::RunLoop run_loop;
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE, run_loop.MakeQuitCallback(), delay + base::Milliseconds(20));
    run_loop.Run();
  }

  base::SingleThreadTaskExecutor executor_;
  std::vector<Answer> answers_;
};

TEST_F(TimedCallbackTest, AnswerBeforeTheTimeoutWinsAndTheTimeoutIsDropped) {
  // Long enough that a busy machine cannot make the answer late.
  const base::TimeDelta timeout = base::Milliseconds(500);
  PolicyFetcher::Callback wrapped = MakeTimedCallback(Recorder(), timeout);
  std::move(wrapped).Run(0, CreateDefaultValuesPolicyManager());
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].result, 0);
  EXPECT_TRUE(answers_[0].has_source);
  RunPast(timeout);
  EXPECT_EQ(answers_.size(), 1u);
}

TEST_F(TimedCallbackTest, TimeoutAnswersWithoutASourceAndDropsTheLateAnswer) {
  const base::TimeDelta timeout = base::Milliseconds(10);
  PolicyFetcher::Callback wrapped = MakeTimedCallback(Recorder(), timeout);
  RunPast(timeout);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].result, kErrorPolicyFetchNoAnswer);
  EXPECT_FALSE(answers_[0].has_source);
  std::move(wrapped).Run(0, CreateDefaultValuesPolicyManager());
  EXPECT_EQ(answers_.size(), 1u);
}

// The sequence is busy past the time-out, so the answer runs before the
// time-out's task does: the time-out still wins, with no source.
TEST_F(TimedCallbackTest, AnswerAfterTheTimeoutPassedLosesBeforeItsTaskRuns) {
  struct Case {
    int result;
    bool with_source;
  };
  for (const Case& c : {Case{0, true}, Case{75076, false}}) {
    SCOPED_TRACE(c.result);
    answers_.clear();
    const base::TimeDelta timeout = base::Milliseconds(10);
    PolicyFetcher::Callback wrapped = MakeTimedCallback(Recorder(), timeout);
    // Well past it even on a coarse tick clock.
    base::PlatformThread::Sleep(timeout + base::Milliseconds(100));
    std::move(wrapped).Run(
        c.result, c.with_source ? CreateDefaultValuesPolicyManager() : nullptr);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0].result, kErrorPolicyFetchNoAnswer);
    EXPECT_FALSE(answers_[0].has_source);
    RunPast(timeout);
    EXPECT_EQ(answers_.size(), 1u);
  }
}

TEST_F(TimedCallbackTest, DestroyedUnrunAnswersOnceOnTheSequence) {
  const base::TimeDelta timeout = base::Milliseconds(30);
  { PolicyFetcher::Callback wrapped = MakeTimedCallback(Recorder(), timeout); }
  // Posted, not run inside the destruction.
  EXPECT_TRUE(answers_.empty());
  RunPast(timeout);
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].result, kErrorPolicyFetchNoAnswer);
  EXPECT_FALSE(answers_[0].has_source);
}

}  // namespace
}  // namespace updater
