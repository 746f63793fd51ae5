// Running the current thread's loop in tests for a fixed time, so that
// delayed work and late notifications get their turn.
#ifndef BASE_TEST_RUN_LOOP_UTIL_H_
#define BASE_TEST_RUN_LOOP_UTIL_H_

#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/time/time.h"

namespace base::test {

// Runs the current thread's tasks for `delay`.
inline void RunFor(TimeDelta delay) {
  RunLoop run_loop;
  CurrentSingleThreadTaskRunner()->PostDelayedTask(
      FROM_HERE, run_loop.MakeQuitCallback(), delay);
  run_loop.Run();
}

}  // namespace base::test

#endif  // BASE_TEST_RUN_LOOP_UTIL_H_
