// Where the network stack runs work that may block for long: proxy
// resolution, writes and closes of download files, the connectivity query
// and history writes. Replies come back to the posting sequence through
// `TaskRunner::PostTaskAndReply`.
#ifndef COMPONENTS_WINHTTP_BLOCKING_TASK_RUNNER_H_
#define COMPONENTS_WINHTTP_BLOCKING_TASK_RUNNER_H_

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace winhttp {

// One background thread, started on first use and kept for the life of the
// process, so that blocking work never runs on a fetcher's sequence. Any
// thread may call it.
base::SharedRef<base::TaskRunner> GetBlockingTaskRunner();

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_BLOCKING_TASK_RUNNER_H_
