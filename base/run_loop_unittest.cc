/*
 * Exercises run loops on a real task sequence: quitting at once or when idle, from tasks, other
 * threads and callbacks, and nesting. Most tests queue tasks first, then enter Run and check which
 * of them ran before it returned. A quit that got lost would leave Run blocked, so in several
 * tests merely reaching the last line is the main result. Lambdas receive raw pointers to locals,
 * which works because the tasks using them run before the test body ends.
 */
#include "base/run_loop.h"

#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/thread_controller_test_support.h"
#include "base/task/task_runner.h"
#include "base/test/check_death.h"
#include "base/test/scoped_trace_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::PumpedSequence;

// Begin and end counts are kept apart, so a missing or doubled notification on either side shows
// up.
class CountingNestingObserver : public RunLoop::NestingObserver {
 public:
  void NestedLoopBegins() override { ++begins; }
  void NestedLoopEnds() override { ++ends; }
  int begins = 0;
  int ends = 0;
};

class RunLoopTest : public testing::Test {
 protected:
  // Constructed before the test body and destroyed after it, so loops made in the body find a
  // current task runner and delegate.
  PumpedSequence sequence_;
};

TEST_F(RunLoopTest, QuitBeforeRunMakesRunReturnAtOnce) {
  test::ScopedTraceCapture trace({"base"});
  bool ran = false;
  sequence_.runner()->PostTask(
      FROM_HERE, BindOnce([](bool* r) { *r = true; }, Unretained(&ran)));
  RunLoop run_loop;
  // Not running yet, so this only sets the flag. Run then returns before entering the delegate,
  // and the posted task stays queued.
  run_loop.Quit();
  run_loop.Run(FROM_HERE);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(trace.Saw("RunLoop_ExitedEarly"));
}

TEST_F(RunLoopTest, QuitFromTaskEndsRunBeforeLaterTasks) {
  RunLoop run_loop;
  std::vector<int> order;
  auto runner = sequence_.runner();
  runner->PostTask(FROM_HERE,
                   BindOnce([](std::vector<int>* o) { o->push_back(1); },
                            Unretained(&order)));
  // Runs as a task on the loop's own sequence, so the quit happens directly, between the tasks
  // that push 1 and 2.
  runner->PostTask(FROM_HERE, run_loop.MakeQuitCallback());
  runner->PostTask(FROM_HERE,
                   BindOnce([](std::vector<int>* o) { o->push_back(2); },
                            Unretained(&order)));
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(order, std::vector<int>{1});
  // Quitting leaves the remaining task in the queue; the next run picks it up.
  sequence_.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(RunLoopTest, QuitFromOtherThreadEndsRun) {
  RunLoop run_loop;
  // Off the origin sequence Quit posts itself, so it does not matter whether this happens before
  // or after Run starts. Run returns only after that task has executed, so the loop outlives it.
  std::thread quitter([&] { run_loop.Quit(); });
  run_loop.Run(FROM_HERE);
  quitter.join();
  EXPECT_FALSE(run_loop.running());
}

TEST_F(RunLoopTest, QuitWhenIdleRunsImmediateWorkFirstButNotFutureWork) {
  RunLoop run_loop;
  int ran = 0;
  bool delayed_ran = false;
  auto runner = sequence_.runner();
  // Due in an hour, so it would run only if the loop waited for delayed work instead of treating
  // itself as idle.
  runner->PostDelayedTask(
      FROM_HERE, BindOnce([](bool* r) { *r = true; }, Unretained(&delayed_ran)),
      Seconds(3600));
  for (int i = 0; i < 3; ++i) {
    // Each task posts one more: six in all before the loop is idle.
    runner->PostTask(FROM_HERE,
                     BindOnce(
                         [](SingleThreadTaskRunner* runner, int* ran) {
                           ++*ran;
                           runner->PostTask(FROM_HERE,
                                            BindOnce([](int* ran) { ++*ran; },
                                                     Unretained(ran)));
                         },
                         Unretained(runner.get()), Unretained(&ran)));
  }
  // Asking before Run does not make it return early, as Quit would: entering checks only the flag
  // set by Quit.
  run_loop.QuitWhenIdle();
  run_loop.Run(FROM_HERE);
  EXPECT_EQ(ran, 6);
  EXPECT_FALSE(delayed_ran);
}

TEST_F(RunLoopTest, QuitWhenIdleFromOtherThreadEndsRunOnceIdle) {
  RunLoop run_loop;
  // The request arrives as a task that sets the flag on the loop's thread, and the delegate sees
  // it once no work is left.
  std::thread quitter([&] { run_loop.QuitWhenIdle(); });
  run_loop.Run(FROM_HERE);
  quitter.join();
  EXPECT_FALSE(run_loop.running());
}

TEST_F(RunLoopTest, QuitCallbackAfterLoopIsGoneDoesNothing) {
  RepeatingClosure quit;
  RepeatingClosure quit_when_idle;
  {
    // The inner scope destroys the loop while both callbacks live on.
    RunLoop run_loop;
    quit = run_loop.MakeQuitCallback();
    quit_when_idle = run_loop.MakeQuitWhenIdleCallback();
  }
  // From another thread the call travels as a task to the loop's sequence.
  std::thread caller([&] {
    quit.Run();
    quit_when_idle.Run();
  });
  // Joining first makes sure both calls have posted their tasks before the queue is drained below.
  caller.join();
  // On the loop's own thread the callback skips posting and meets the dead weak reference
  // directly.
  quit.Run();
  sequence_.RunUntilIdle();

  // A new loop on the thread is unaffected.
  RunLoop next;
  sequence_.runner()->PostTask(FROM_HERE, next.MakeQuitCallback());
  next.Run(FROM_HERE);
  EXPECT_FALSE(next.running());
}

TEST_F(RunLoopTest, QuitCallbackRunsAnyNumberOfTimes) {
  RunLoop run_loop;
  RepeatingClosure quit = run_loop.MakeQuitCallback();
  quit.Run();
  // The second call just sets the same flag again; with the loop not running, the delegate is not
  // touched.
  quit.Run();
  run_loop.Run(FROM_HERE);
  EXPECT_FALSE(run_loop.running());
}

TEST_F(RunLoopTest, NestedDefaultLoopRunsNoApplicationTasks) {
  RunLoop outer;
  bool inner_task_ran = false;
  // Starts as true, so the later false also proves that the outer task ran to its end and copied
  // the value.
  bool ran_inside_nested = true;
  auto runner = sequence_.runner();
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](SingleThreadTaskRunner* runner, bool* inner_task_ran,
                          bool* ran_inside_nested) {
                         // Posted from inside a running task, so it is already pending when the
                         // nested loop starts.
                         runner->PostTask(FROM_HERE,
                                          BindOnce([](bool* r) { *r = true; },
                                                   Unretained(inner_task_ran)));
                         // A default loop at depth two tells the delegate to hold application
                         // tasks back, so it goes idle with the task above still queued.
                         RunLoop nested;
                         nested.QuitWhenIdle();
                         nested.Run(FROM_HERE);
                         *ran_inside_nested = *inner_task_ran;
                       },
                       Unretained(runner.get()), Unretained(&inner_task_ran),
                       Unretained(&ran_inside_nested)));
  outer.QuitWhenIdle();
  outer.Run(FROM_HERE);
  EXPECT_FALSE(ran_inside_nested);
  // The outermost loop does allow application tasks and runs the held one before it becomes idle
  // itself.
  EXPECT_TRUE(inner_task_ran);
}

TEST_F(RunLoopTest, NestedNestableLoopRunsApplicationTasksAndTellsObservers) {
  CountingNestingObserver observer;
  // Registered by address, so it has to be removed again before this local goes out of scope.
  RunLoop::AddNestingObserverOnCurrentThread(&observer);
  bool nested_seen = false;
  bool ran_inside_nested = false;
  auto runner = sequence_.runner();
  EXPECT_FALSE(RunLoop::IsNestedOnCurrentThread());
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, bool* nested_seen,
             bool* ran_inside_nested) {
            // One active loop is not nesting; that takes at least two on the stack.
            EXPECT_FALSE(RunLoop::IsNestedOnCurrentThread());
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            runner->PostTask(
                FROM_HERE,
                BindOnce(
                    [](bool* nested_seen, bool* ran_inside_nested) {
                      *nested_seen = RunLoop::IsNestedOnCurrentThread();
                      *ran_inside_nested = true;
                    },
                    Unretained(nested_seen), Unretained(ran_inside_nested)));
            // The task posted above still runs, because the idle request is honoured only once no
            // work is left.
            nested.QuitWhenIdle();
            nested.Run(FROM_HERE);
          },
          Unretained(runner.get()), Unretained(&nested_seen),
          Unretained(&ran_inside_nested)));
  sequence_.RunUntilIdle();
  EXPECT_TRUE(ran_inside_nested);
  EXPECT_TRUE(nested_seen);
  // Only the inner loop is reported. The outermost one enters with a stack size of 1 and leaves an
  // empty stack, and neither case notifies.
  EXPECT_EQ(observer.begins, 1);
  EXPECT_EQ(observer.ends, 1);
  RunLoop::RemoveNestingObserverOnCurrentThread(&observer);
}

TEST_F(RunLoopTest, QuittingOuterLoopFromNestedLoopEndsBothWhenNestedEnds) {
  RunLoop outer;
  std::vector<std::string> steps;
  auto runner = sequence_.runner();
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, RunLoop* outer,
             std::vector<std::string>* steps) {
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            runner->PostTask(
                FROM_HERE,
                BindOnce(
                    [](RunLoop* outer, std::vector<std::string>* steps) {
                      // The outer loop is not on top of the stack, so this only records the quit
                      // and the delegate carries on with the nested loop.
                      outer->Quit();
                      steps->push_back("quit outer");
                    },
                    Unretained(outer), Unretained(steps)));
            // The nested loop keeps running after the outer quit.
            runner->PostTask(
                FROM_HERE,
                BindOnce(
                    [](SingleThreadTaskRunner* runner, RunLoop* nested,
                       std::vector<std::string>* steps) {
                      steps->push_back("still nested");
                      // Queued before the nested quit, yet it must not run in either loop, as both
                      // end without taking another task.
                      runner->PostTask(FROM_HERE,
                                       BindOnce(
                                           [](std::vector<std::string>* steps) {
                                             steps->push_back("after");
                                           },
                                           Unretained(steps)));
                      // Ends the innermost loop; on leaving, it finds the outer loop already quit
                      // and tells the delegate to quit once more.
                      nested->Quit();
                    },
                    Unretained(runner), Unretained(&nested),
                    Unretained(steps)));
            nested.Run(FROM_HERE);
            // The outer task is still on the call stack, so it finishes before the outer loop can
            // return.
            steps->push_back("nested ended");
          },
          Unretained(runner.get()), Unretained(&outer), Unretained(&steps)));
  outer.Run(FROM_HERE);
  EXPECT_EQ(steps, (std::vector<std::string>{"quit outer", "still nested",
                                             "nested ended"}));
  // The task posted last waited for the next run.
  sequence_.RunUntilIdle();
  EXPECT_EQ(steps.back(), "after");
}

TEST_F(RunLoopTest, NonNestableTaskWaitsForNestedLoopToEnd) {
  std::vector<std::string> steps;
  auto runner = sequence_.runner();
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, std::vector<std::string>* steps) {
            // Posted ahead of the nestable task but expected last, so queue order alone cannot
            // explain the result.
            runner->PostNonNestableTask(
                FROM_HERE, BindOnce(
                               [](std::vector<std::string>* steps) {
                                 steps->push_back("non-nestable");
                               },
                               Unretained(steps)));
            runner->PostTask(FROM_HERE,
                             BindOnce(
                                 [](std::vector<std::string>* steps) {
                                   steps->push_back("nestable");
                                 },
                                 Unretained(steps)));
            RunLoop nested(RunLoop::Type::kNestableTasksAllowed);
            nested.QuitWhenIdle();
            // The nested loop becomes idle and returns although the non-nestable task is still
            // waiting.
            nested.Run(FROM_HERE);
            steps->push_back("nested ended");
          },
          Unretained(runner.get()), Unretained(&steps)));
  sequence_.RunUntilIdle();
  EXPECT_EQ(steps, (std::vector<std::string>{"nestable", "nested ended",
                                             "non-nestable"}));
}

// Uses no fixture, so the thread has no task runner and the constructor itself ends the process,
// before any Run.
TEST(RunLoopWithoutRunnerTest, ConstructionWithoutCurrentRunnerIsFatal) {
  EXPECT_CHECK_DEATH({ RunLoop run_loop; });
}

}  // namespace
}  // namespace base
