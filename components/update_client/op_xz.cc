/*
 * Runs one decoding step through an unzipper and reports its outcome. The completion deletes the
 * input, then moves to the main sequence, where the unzipper is released before Done() runs.
 * Success goes straight on to Finish(); failure first removes the output on the pool. Finish() is
 * the common end, also for a refused input path: it sends the event, then posts the callback.
 */
#include "components/update_client/op_xz.h"

#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Takes success and failure alike, so each run that gets here reports one event, and does so
// before its callback is posted.
void Finish(EventCallback event_callback,
            OperationCallback callback,
            const OperationResult& result) {
  event_callback.Run(MakeSimpleOperationEvent(result, kEventXz));
  base::CurrentSequencedTaskRunner()->PostTask(
      base::Location("operator()", __FILE__, __LINE__),
      base::BindOnce(std::move(callback), result));
}

// On the main sequence, once the decoding has ended.
void Done(base::FilePath output,
          EventCallback event_callback,
          OperationCallback callback,
          bool success) {
  if (success) {
    base::CurrentSequencedTaskRunner()->PostTask(
        base::Location("Done", __FILE__, __LINE__),
        base::BindOnce(&Finish, std::move(event_callback), std::move(callback),
                       OperationResult(output)));
    return;
  }
  const CategorizedError error = {
      ErrorCategory::kUnpack, static_cast<int32_t>(UnpackerError::kXzFailed),
      0};
  // Finish() is the reply to the deletion, so the caller hears of the failure after the cleanup
  // has been tried. The input was deleted earlier, which lets the directory be empty by now and go
  // too.
  base::PostTaskAndReplyOnPool(
      base::Location("Done", __FILE__, __LINE__), UpdateClientPoolAttributes(),
      base::BindOnce([](const base::FilePath& output) {
        DeleteFileAndEmptyParentDirectory(output);
      }, output),
      base::BindOnce(&Finish, std::move(event_callback), std::move(callback),
                     OperationResult(error)));
}

}  // namespace

// Ownership of the unzipper moves into the completion callback, which keeps it alive while it
// decodes. The unnamed bool has no effect on the step.
base::OnceClosure XzOperation(std::unique_ptr<Unzipper> unzipper,
                              EventCallback event_callback,
                              StateCallback state_callback,
                              bool,
                              const base::FilePath& input,
                              OperationCallback callback) {
  // Comes before the path check, so a refused input reports this state too.
  state_callback.Run(ComponentState::kDecompressing);
  if (!IsStepInputPath(input)) {
    // Nothing to decode, and no directory of ours to write into or delete
    // from: fail without touching any file.
    const CategorizedError error = {
        ErrorCategory::kUnpack, static_cast<int32_t>(UnpackerError::kXzFailed),
        0};
    // Posted, so the callback cannot run before this function has returned. The unzipper is
    // destroyed on return without having been asked for anything.
    base::CurrentSequencedTaskRunner()->PostTask(
        base::Location("XzOperation", __FILE__, __LINE__),
        base::BindOnce(&Finish, std::move(event_callback), std::move(callback),
                       OperationResult(error)));
    return base::BindOnce([] {});
  }
  // An input of C:\dl\package.xz gives C:\dl\decoded_xz.
  const base::FilePath output = input.DirName().Append(kDecodedXzFileName);
  // Taken before the unique_ptr is moved into the callback below; the object itself stays where it
  // is, so the pointer remains good for the call.
  Unzipper* raw = unzipper.get();
  // Fetched here because the completion may run on another sequence, where the current runner
  // would be a different one.
  auto main = base::CurrentSequencedTaskRunner();
  return raw->DecodeXz(
      input, output,
      base::BindOnce(
          [](std::unique_ptr<Unzipper> unzipper, base::FilePath input,
             base::FilePath output,
             base::SharedRef<base::SequenceTaskRunner> main,
             EventCallback event_callback, OperationCallback callback,
             bool success) {
            // The input goes whatever the outcome.
            RetryFileOperation(base::BindRepeating(&base::DeleteFile), input, 5,
                               base::Seconds(1));
            // The unzipper may be answering from inside its own call: it is
            // released on the main sequence, after that call has returned.
            main->PostTask(
                base::Location("XzOperation", __FILE__, __LINE__),
                base::BindOnce(
                    [](std::unique_ptr<Unzipper> unzipper,
                       base::OnceClosure done) {
                      unzipper.reset();
                      std::move(done).Run();
                    },
                    std::move(unzipper),
                    base::BindOnce(&Done, output, std::move(event_callback),
                                   std::move(callback), success)));
          },
          std::move(unzipper), input, output, main, std::move(event_callback),
          std::move(callback)));
}

}  // namespace update_client
