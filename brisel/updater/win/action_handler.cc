/*
 * Starts a program and turns its end into a reply for the caller. Handle sends the blocking work
 * to the thread pool, where RunCommand launches the program and waits. The result then returns to
 * the calling sequence and is posted there once more before the callback runs.
 */
#include "brisel/updater/win/action_handler.h"

#include <atomic>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool.h"
#include "base/threading/scoped_blocking_call.h"

namespace updater {
namespace {

// Zero means no override. It is atomic because a test sets it on its own thread while a pool
// thread reads it.
std::atomic<int64_t> g_time_limit_for_testing_us{0};

base::TimeDelta ActionTimeLimit() {
  const int64_t override_us = g_time_limit_for_testing_us.load();
  return override_us ? base::Microseconds(override_us) : kActionTimeLimit;
}

}  // namespace

ActionResult RunCommand(const base::FilePath& action,
                        base::TimeDelta time_limit) {
  // Built from the path alone, so the program gets no arguments.
  const base::CommandLine command_line(action);
  VLOG(1) << "run command: "
          << base::ConvertWideToUTF8(command_line.ToString());
  base::ProcessLaunchOptions options;
  options.hide_window = true;
  const base::Process process =
      base::LaunchProcess(command_line.ToString(), options);
  // The default result reports failure with both codes 0, the same as for a timeout.
  if (!process.IsValid())
    return {};
  int exit_code = 0;
  {
    base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
    // A program still running at the limit keeps running; only the handle
    // is closed.
    if (!process.WaitForExitWithTimeout(time_limit, &exit_code))
      return {};
  }
  // Success means only that the program ended in time: exit code 3 gives {true, 3, 0}.
  return {true, exit_code, 0};
}

void ActionHandler::Handle(const base::FilePath& action,
                           const std::string& session_id,
                           Callback callback) {
  CHECK(!action.empty());
  // The reply is posted once more from the calling sequence, so it never
  // runs inside this call.
  auto reply = base::BindOnce(
      [](base::SharedRef<base::SequenceTaskRunner> runner, Callback callback,
         ActionResult result) {
        runner->PostTask(FROM_HERE,
                         base::BindOnce(std::move(callback), result.succeeded,
                                        result.error_code, result.extra_code1));
      },
      base::CurrentSequencedTaskRunner(), std::move(callback));
  // The wait can last the whole time limit, hence the blocking traits. The path is bound by value,
  // so it outlives this call.
  base::PostTaskAndReplyWithResultOnPool(
      FROM_HERE,
      base::TaskAttributes()
          .MayBlock()
          .WithBaseSyncPrimitives()
          .WithPriority(base::TaskPriority::kBestEffort)
          .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown),
      base::BindOnce(
          [](const base::FilePath& action) {
            return RunCommand(action, ActionTimeLimit());
          },
          action),
      std::move(reply));
}

base::SharedRef<update_client::ActionHandler> MakeActionHandler() {
  return base::MakeSharedRef<ActionHandler>();
}

void SetActionTimeLimitForTesting(base::TimeDelta time_limit) {
  g_time_limit_for_testing_us.store(time_limit.InMicroseconds());
}

}  // namespace updater
