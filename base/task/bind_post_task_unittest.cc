/*
 * Runs and drops wrapped callbacks on the test thread, then drains a manually driven sequence to
 * see what reached it. Tasks wait until RunUntilIdle, whose return value is the number of tasks
 * run, so each test can look at the state before and after the hop.
 */
#include "base/task/bind_post_task.h"

#include <memory>
#include <string>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::ManualSequence;
using sequence_manager::test::TestTickClock;

// Records whether and where it dies.
class DeathRecorder {
 public:
  // The counter belongs to the test and must outlive the recorder, which may die as late as the
  // drain of the sequence.
  explicit DeathRecorder(int* deaths) : deaths_(deaths) {}
  ~DeathRecorder() { ++*deaths_; }

 private:
  int* deaths_;
};

class BindPostTaskTest : public testing::Test {
 protected:
  TestTickClock clock_;
  ManualSequence target_{&clock_};
};

TEST_F(BindPostTaskTest, RunsTheCallbackOnTheRunnerWithTheArguments) {
  std::string seen;
  OnceCallback<void(const std::string&, int)> callback = BindPostTask(
      target_.runner(),
      BindOnce([](std::string* seen, const std::string& text,
                  int number) { *seen = text + std::to_string(number); },
               &seen),
      FROM_HERE);
  std::string text = "state ";
  // The argument is a reference to a local, yet the posted task holds a decayed copy; the later
  // assignment to the local therefore cannot show up in the result.
  std::move(callback).Run(text, 7);
  text = "changed after the run";
  // Nothing runs where the callback was run.
  EXPECT_EQ(seen, "");
  EXPECT_EQ(target_.RunUntilIdle(), 1);
  EXPECT_EQ(seen, "state 7");
}

TEST_F(BindPostTaskTest, DestroysAnUnrunCallbackOnTheRunner) {
  int deaths = 0;
  {
    OnceCallback<void(int)> callback =
        BindPostTask(target_.runner(),
                     BindOnce([](std::unique_ptr<DeathRecorder>, int) {},
                              std::make_unique<DeathRecorder>(&deaths)),
                     FROM_HERE);
  }
  // The bound recorder is still alive: its destruction waits on the runner.
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(target_.RunUntilIdle(), 1);
  EXPECT_EQ(deaths, 1);
}

TEST_F(BindPostTaskTest, ARunCallbackPostsNoSecondTask) {
  int runs = 0;
  OnceCallback<void()> callback = BindPostTask(
      target_.runner(), BindOnce([](int* runs) { ++*runs; }, &runs), FROM_HERE);
  std::move(callback).Run();
  EXPECT_EQ(target_.RunUntilIdle(), 1);
  EXPECT_EQ(runs, 1);
  // Running moved the wrapped callback out of the trampoline, so its destructor found a null
  // callback and posted nothing.
  EXPECT_EQ(target_.RunUntilIdle(), 0);
}

}  // namespace
}  // namespace base
