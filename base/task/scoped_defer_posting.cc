#include "base/task/scoped_defer_posting.h"

#include <utility>

#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

// Every post opens a scope, so this is read twice per post: a slot is far
// cheaper than the compiler's emulated thread_local.
ThreadLocalStorageSlot& OutermostSlot() {
  static ThreadLocalStorageSlot slot;
  return slot;
}

ScopedDeferPosting* GetOutermost() {
  return static_cast<ScopedDeferPosting*>(OutermostSlot().Get());
}

}  // namespace

ScopedDeferPosting::ScopedDeferPosting() {
  if (!GetOutermost()) {
    OutermostSlot().Set(this);
    outermost_ = true;
  }
}

ScopedDeferPosting::~ScopedDeferPosting() {
  if (!outermost_) {
    return;
  }
  // Unregister first, so the posts below are not deferred again.
  OutermostSlot().Set(nullptr);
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
  if (ScopedDeferPosting* outermost = GetOutermost()) {
    outermost->deferred_.push_back(
        DeferredPost{std::move(runner), from_here, std::move(task), delay});
    return;
  }
  runner->PostDelayedTask(from_here, std::move(task), delay);
}

bool ScopedDeferPosting::IsPresent() {
  return GetOutermost() != nullptr;
}

}  // namespace base
