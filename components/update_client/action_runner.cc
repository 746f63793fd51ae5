/*
 * Runs an installed action as one step of the update pipeline and passes the step's input path on
 * unchanged, whatever the action answered. RunActionOperation announces the kRun state and leaves
 * the work to RunAction, which finds the file through the installer, calls the handler and turns
 * its answer into an event. The answer is posted back to the sequence the step started on before
 * the event and the completion run.
 */
#include "components/update_client/action_runner.h"

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "base/values.h"
#include "components/update_client/crx_update_item.h"

namespace update_client {
namespace {

using ActionCallback = ActionHandler::Callback;

void RunAction(base::SharedRef<ActionHandler> handler,
               base::SharedRef<CrxInstaller> installer,
               const std::string& path,
               const std::string& session_id,
               EventCallback event_callback,
               ActionCallback done) {
  // Answers failure without an event. It is posted, so the completion does not run inside the
  // caller's own call. It moves done away, so it may be called once; both uses return right after
  // it.
  auto skip = [&done] {
    base::CurrentSequencedTaskRunner()->PostTask(
        base::Location("RunAction", __FILE__, __LINE__),
        base::BindOnce(std::move(done), false, -1, 0));
  };
  if (!handler) {
    skip();
    return;
  }
  // A missing installer is treated like an installer that does not have the file.
  const std::optional<base::FilePath> file =
      installer ? installer->GetInstalledFile(path) : std::nullopt;
  if (!file) {
    skip();
    return;
  }
  // The handler may answer on a thread of its own; the event and the
  // completion touch the component, so they run on its sequence.
  ActionCallback report = base::BindOnce(
      [](EventCallback event_callback, ActionCallback done, bool succeeded,
         int32_t error_code, int32_t extra_code1) {
        // Codes are added when they are not zero: an answer of (false, 7, 9) gives result 0 with
        // both codes, while (true, 0, 0) gives just the type and result 1.
        base::Value::Dict event;
        event.Set("eventtype", kEventAction);
        event.Set("eventresult", succeeded ? 1 : 0);
        if (error_code != 0) {
          event.Set("errorcode", error_code);
        }
        if (extra_code1 != 0) {
          event.Set("extracode1", extra_code1);
        }
        // The event goes out before the completion, which lets the pipeline move on.
        event_callback.Run(std::move(event));
        std::move(done).Run(succeeded, error_code, extra_code1);
      },
      std::move(event_callback), std::move(done));
  // The current task runner is read here, on the starting sequence; inside the callback it could
  // already be the handler's thread.
  handler->Handle(*file, session_id,
                  base::BindOnce(
                      [](base::SharedRef<base::SequenceTaskRunner> origin,
                         ActionCallback report, bool succeeded,
                         int32_t error_code, int32_t extra_code1) {
                        origin->PostTask(
                            base::Location("RunAction", __FILE__, __LINE__),
                            base::BindOnce(std::move(report), succeeded,
                                           error_code, extra_code1));
                      },
                      base::CurrentSequencedTaskRunner(), std::move(report)));
}

}  // namespace

base::OnceClosure RunActionOperation(base::SharedRef<ActionHandler> handler,
                                     base::SharedRef<CrxInstaller> installer,
                                     const std::string& path,
                                     const std::string& session_id,
                                     EventCallback event_callback,
                                     StateCallback state_callback,
                                     const base::FilePath& input,
                                     OperationCallback callback) {
  state_callback.Run(ComponentState::kRun);
  RunAction(std::move(handler), std::move(installer), path, session_id,
            std::move(event_callback),
            base::BindOnce(
                [](base::FilePath input, OperationCallback callback, bool,
                   int32_t, int32_t) {
                  // Drops the three values of the answer, so failure and success both yield the
                  // input path.
                  base::CurrentSequencedTaskRunner()->PostTask(
                      base::Location("RunActionOperation", __FILE__, __LINE__),
                      base::BindOnce(std::move(callback),
                                     OperationResult(input)));
                },
                input, std::move(callback)));
  // Cancelling does nothing: an action that was started runs to its end.
  return base::BindOnce([] {});
}

}  // namespace update_client
