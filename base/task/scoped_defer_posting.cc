#include "base/task/scoped_defer_posting.h"

#include <utility>

namespace base {

namespace {

thread_local ScopedDeferPosting* g_outermost = nullptr;

}  // namespace

ScopedDeferPosting::ScopedDeferPosting() {
  if (!g_outermost) {
    g_outermost = this;
    outermost_ = true;
  }
}

ScopedDeferPosting::~ScopedDeferPosting() {
  if (!outermost_) {
    return;
  }
  // Unregister first, so the posts below are not deferred again.
  g_outermost = nullptr;
  std::vector<DeferredPost> deferred = std::move(deferred_);
  for (DeferredPost& post : deferred) {
    post.runner->PostDelayedTask(post.from_here, std::move(post.task),
                                 post.delay);
  }
}

void ScopedDeferPosting::PostOrDefer(SharedRef<SequenceTaskRunner> runner,
                                     const Location& from_here,
                                     OnceClosure task,
                                     TimeDelta delay) {
  if (g_outermost) {
    g_outermost->deferred_.push_back(
        DeferredPost{std::move(runner), from_here, std::move(task), delay});
    return;
  }
  runner->PostDelayedTask(from_here, std::move(task), delay);
}

bool ScopedDeferPosting::IsPresent() {
  return g_outermost != nullptr;
}

}  // namespace base
