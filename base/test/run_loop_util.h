// Running the current thread's loop in tests for a fixed time, so that
// delayed work and late notifications get their turn, or until a state they
// wait for holds.
#ifndef BASE_TEST_RUN_LOOP_UTIL_H_
#define BASE_TEST_RUN_LOOP_UTIL_H_

#include <functional>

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

// Runs the current thread's tasks in short turns until `done` holds; false
// when it still does not after `timeout`.
inline bool RunUntil(const std::function<bool()>& done,
                     TimeDelta timeout = Minutes(1)) {
  const TimeTicks deadline = TimeTicks::Now() + timeout;
  while (!done()) {
    if (TimeTicks::Now() > deadline) {
      return false;
    }
    RunFor(Milliseconds(5));
  }
  return true;
}

}  // namespace base::test

#endif  // BASE_TEST_RUN_LOOP_UTIL_H_
