/*
 * Posts one task from a thread with its own executor and records which thread runs the task and
 * which the reply.
 */
#include "brisel/updater/util/run_in_thread_pool.h"

#include <windows.h>

#include <cstdint>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

TEST(RunInThreadPoolTest, RunsOnThePoolAndRepliesOnTheCallingThread) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool thread_pool;
  const DWORD caller = ::GetCurrentThreadId();
  // Starts as the caller's id, so a task that never stored its own would fail the last check.
  DWORD task_thread = caller;
  DWORD reply_thread = 0;
  int32_t result = 0;
  base::RunLoop run_loop;
  RunInThreadPool(FROM_HERE, base::TaskAttributes().MayBlock(),
                  base::BindOnce(
                      [](DWORD* task_thread) -> int32_t {
                        *task_thread = ::GetCurrentThreadId();
                        // A negative value shows that the sign survives the trip.
                        return -75044;
                      },
                      &task_thread),
                  base::BindOnce(
                      [](DWORD* reply_thread, int32_t* result,
                         base::RepeatingClosure quit, int32_t value) {
                        *reply_thread = ::GetCurrentThreadId();
                        *result = value;
                        quit.Run();
                      },
                      &reply_thread, &result, run_loop.MakeQuitCallback()));
  // Returns once the reply quits the loop; until then the locals that both callbacks point to stay
  // alive.
  run_loop.Run();
  EXPECT_EQ(result, -75044);
  EXPECT_EQ(reply_thread, caller);
  EXPECT_NE(task_thread, caller);
}

}  // namespace
}  // namespace updater
