/*
 * Races a cancelable delayed task against the caller's own quit on the same loop; the flag set by
 * the task tells afterwards which of them ended the run.
 */
#include "components/winhttp/test/run_loop_util.h"

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/delayed_task_handle.h"

namespace winhttp::test {

bool RunUntilQuit(base::RunLoop* run_loop, base::TimeDelta timeout) {
  bool timed_out = false;
  base::DelayedTaskHandle timeout_task =
      base::CurrentSingleThreadTaskRunner()->PostCancelableDelayedTask(
          FROM_HERE,
          base::BindOnce(
              [](bool* timed_out, base::RepeatingClosure quit) {
                *timed_out = true;
                quit.Run();
              },
              &timed_out, run_loop->MakeQuitCallback()),
          timeout);
  run_loop->Run();
  // The flag lives on this stack frame only.
  timeout_task.CancelTask();
  // A quit that came before the timeout leaves the flag false, so the result is true.
  return !timed_out;
}

}  // namespace winhttp::test
