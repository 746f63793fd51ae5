/*
 * Deletes files that may be busy for a while: one attempt runs at once, and each failure posts the
 * next to the thread pool until one succeeds or the limit is reached. The callback builders wrap
 * that chain for later use and route its outcome back to the building sequence. The backup deleter
 * enters the same chain through a delayed first attempt.
 */
#include "base/files/delete_with_retry.h"

#include <utility>

#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"

namespace base {

// Callers start with attempt 0. The first try blocks the calling thread; only the later ones run
// on the pool.
void DeleteFileWithRetry(const FilePath& path,
                         bool recursive,
                         int attempt,
                         OnceCallback<void(bool)> reply) {
  constexpr int kMaxAttempts = 9;
  constexpr TimeDelta kRetryDelay = Milliseconds(250);
  if (DoDeleteFile(path, recursive)) {
    if (reply)
      std::move(reply).Run(true);
    return;
  }
  // Counts the failure just seen. Starting from 0, the ninth failure makes attempt 9 and ends the
  // chain, after eight waits of 250 ms, about 2 seconds in all.
  if (++attempt >= kMaxAttempts) {
    if (reply)
      std::move(reply).Run(false);
    return;
  }
  PostDelayedTaskOnPool(
      FROM_HERE,
      TaskAttributes().WithPriority(TaskPriority::kBestEffort).MayBlock(),
      BindOnce(&DeleteFileWithRetry, path, recursive, attempt,
               std::move(reply)),
      kRetryDelay);
}

OnceClosure GetDeleteFileCallbackInternal(const FilePath& path,
                                          bool recursive,
                                          OnceCallback<void(bool)> reply) {
  // Stays null without a reply, which DeleteFileWithRetry tests before running it.
  OnceCallback<void(bool)> reply_on_caller;
  if (reply) {
    // The runner is fetched now, while still on the caller's sequence; inside the lambda it would
    // be that of the deciding attempt.
    reply_on_caller = BindOnce(
        [](SharedRef<SequenceTaskRunner> runner, OnceCallback<void(bool)> reply,
           bool deleted) {
          runner->PostTask(FROM_HERE, BindOnce(std::move(reply), deleted));
        },
        CurrentSequencedTaskRunner(), std::move(reply));
  }
  return BindOnce(&DeleteFileWithRetry, path, recursive, 0,
                  std::move(reply_on_caller));
}

OnceClosure GetDeleteFileCallback(const FilePath& path,
                                  OnceCallback<void(bool)> reply) {
  return GetDeleteFileCallbackInternal(path, false, std::move(reply));
}

namespace internal {

bool DeleteBackupOnPool(const FilePath& backup) {
  // Once the first attempts failed, give the holder a moment before trying.
  constexpr TimeDelta kFirstRetryDelay = Milliseconds(50);
  // True means only that the deletion was posted, not that it succeeded. The last of the nine
  // attempts comes about 50 + 8 * 250 = 2050 ms later.
  return ThreadPool::Get() &&
         PostDelayedTaskOnPool(
             FROM_HERE,
             TaskAttributes()
                 .WithPriority(TaskPriority::kBestEffort)
                 .MayBlock(),
             BindOnce(&DeleteFileWithRetry, backup, false, 0,
                      BindOnce(
                          [](const FilePath& backup, bool deleted) {
                            LOG_IF(ERROR, !deleted)
                                << "Failed to delete the replaced content in "
                                << backup;
                          },
                          backup)),
             kFirstRetryDelay);
}

}  // namespace internal

}  // namespace base
