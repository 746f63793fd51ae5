#include "components/winhttp/blocking_task_runner.h"

#include "base/check.h"
#include "base/task/task_runner.h"
#include "base/threading/thread.h"

namespace winhttp {

base::SharedRef<base::TaskRunner> GetBlockingTaskRunner() {
  // Never destroyed: a task may still block in WPAD discovery when the
  // process ends, and joining would wait for it.
  static base::Thread* const thread = [] {
    auto* started = new base::Thread("WinHttpBlocking");
    CHECK(started->Start());
    return started;
  }();
  return thread->task_runner();
}

}  // namespace winhttp
