/*
 * Sums what a pipeline's operations need on disk and compares it with the free space measured for
 * a new temporary directory. The sum is taken within the call, the measuring goes to the pool, and
 * the reply compares the two, then posts the callback with either the input path or a disk-full
 * error.
 */
#include "components/update_client/op_space_check.h"

#include <limits>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/logging.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

// Answers 0 when no directory can be created: a pipeline that needs bytes then fails as if the
// disk were full, while one that needs 0 still passes.
int64_t MeasureAvailableSpace(AvailableSpaceCallback get_available_space) {
  base::FilePath dir;
  if (!base::CreateNewTempDirectory(base::ScopedDirPrefix(), &dir)) {
    return 0;
  }
  const int64_t available = get_available_space.Run(dir);
  base::DeletePathRecursively(dir);
  return available;
}

// Sizes come from the update response: their sums stop at the ends of the
// range instead of wrapping, so a huge size requires everything rather than
// nothing.
int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) {
    return sum;
  }
  // Two int64_t values overflow only when their signs agree, so the sign of b tells which end was
  // passed: max + 1 gives max, min + -1 gives min.
  return b > 0 ? std::numeric_limits<int64_t>::max()
               : std::numeric_limits<int64_t>::min();
}

}  // namespace

int64_t RequiredBytes(const ProtocolPipeline& pipeline) {
  int64_t download = 0;
  int64_t crx = 0;
  for (const ProtocolOperation& operation : pipeline.operations) {
    if (operation.type == "download") {
      download = SaturatedAdd(download, operation.size);
    } else if (operation.type == "crx3") {
      crx = SaturatedAdd(crx, operation.size);
    }
  }
  // Sizes 40 and 100 give 40 + 200 = 240; sizes 100 and 100 give 200.
  return download == crx ? SaturatedAdd(download, crx)
                         : SaturatedAdd(download, SaturatedAdd(crx, crx));
}

base::OnceClosure SpaceCheckOperation(const ProtocolPipeline& pipeline,
                                      AvailableSpaceCallback get_available_space,
                                      EventCallback event_callback,
                                      const base::FilePath& input,
                                      OperationCallback callback) {
  // Computed before posting, so the tasks carry a number and not the caller's pipeline reference.
  const int64_t required = RequiredBytes(pipeline);
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("SpaceCheckOperation", __FILE__, __LINE__),
      UpdateClientPoolAttributes(),
      base::BindOnce(&MeasureAvailableSpace, std::move(get_available_space)),
      base::BindOnce(
          [](int64_t required, EventCallback event_callback,
             base::FilePath input, OperationCallback callback,
             int64_t available) {
            OperationResult result(input);
            // An exact fit passes: 240 available for 240 required is enough.
            if (available < required) {
              VLOG(1) << "available_bytes: " << available
                      << ", required_bytes: " << required;
              const CategorizedError error = {
                  ErrorCategory::kDownload,
                  static_cast<int32_t>(CrxDownloaderError::DISK_FULL), 0};
              event_callback.Run(
                  MakeSimpleOperationEvent(error, kEventDownload));
              result = error;
            }
            base::CurrentSequencedTaskRunner()->PostTask(
                base::Location("operator()", __FILE__, __LINE__),
                base::BindOnce(std::move(callback), result));
          },
          required, std::move(event_callback), input, std::move(callback)));
  // Cancelling does nothing: the check runs to its end and still answers.
  return base::BindOnce([] {});
}

}  // namespace update_client
