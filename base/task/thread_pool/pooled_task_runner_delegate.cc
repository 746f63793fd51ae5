/*
 * Keeps one process-wide atomic pointer to the current delegate. Construction publishes the
 * instance and destruction withdraws it. The static check compares a caller's pointer with it by
 * address alone, so a runner still holding an old delegate can be refused without that delegate
 * being touched.
 */
#include "base/task/thread_pool/pooled_task_runner_delegate.h"

#include <atomic>

#include "base/debug/stack_trace.h"
#include "base/logging.h"

namespace base::internal {

namespace {

std::atomic<PooledTaskRunnerDelegate*> g_current_delegate{nullptr};

}  // namespace

PooledTaskRunnerDelegate::PooledTaskRunnerDelegate() {
  g_current_delegate.store(this, std::memory_order_release);
}

PooledTaskRunnerDelegate::~PooledTaskRunnerDelegate() {
  PooledTaskRunnerDelegate* expected = this;
  // Clears the pointer only while it still names this instance, so destroying an older delegate
  // after a newer one was built leaves the newer one current.
  g_current_delegate.compare_exchange_strong(expected, nullptr);
}

bool PooledTaskRunnerDelegate::IsCurrentPoolDelegate(
    const PooledTaskRunnerDelegate* delegate) {
  const PooledTaskRunnerDelegate* current =
      g_current_delegate.load(std::memory_order_acquire);
  // With no current instance the answer is false without a log entry.
  if (current && current != delegate &&
      logging::ShouldLog(logging::LOGGING_ERROR)) {
    logging::LogMessage("base/task/thread_pool/pooled_task_runner_delegate.cc",
                        44, logging::LOGGING_ERROR)
            .stream()
        << "Stale pooled_task_runner_delegate_ - task not posted. This is\n"
           "almost certainly caused by a previous test leaving a stale task\n"
           "runner in a global object, and a subsequent test triggering the\n"
           " global object to post a task to the stale task runner.\n"
        << debug::StackTrace().ToString();
  }
  return current != nullptr && current == delegate;
}

}  // namespace base::internal
