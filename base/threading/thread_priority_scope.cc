/*
 * Raises a thread's priority for a region and puts it back. Live scopes form a per-thread chain
 * through g_current_scope and outer_, which must unwind innermost first, on the thread that built
 * them. A boost is recorded in boost_, where an inner scope finds its starting type, and UndoBoost
 * clears it, so a second undo does nothing. The library-loading scope wraps one such scope and may
 * skip it once its flag is set.
 */
#include "base/threading/thread_priority_scope.h"

#include "base/check.h"

namespace base {

namespace {

// The head of the calling thread's chain of scopes, newest first.
thread_local ThreadPriorityScope* g_current_scope = nullptr;

void CheckBoostTarget(ThreadType target) {
  CHECK(static_cast<int32_t>(target) <=
        static_cast<int32_t>(ThreadType::kHighest));
}

}  // namespace

ThreadPriorityScope::ThreadPriorityScope(ThreadType target)
    : thread_(::GetCurrentThread()), outer_(g_current_scope) {
  // Under an outer boost from kBackground to kDefault, this scope starts at kDefault, so a
  // kDefault target needs no second boost.
  if (outer_ && outer_->boost_) {
    initial_type_ = *outer_->boost_;
  } else {
    initial_type_ =
        internal::GetAppliedThreadType().value_or(ThreadType::kDefault);
  }
  g_current_scope = this;
  CheckBoostTarget(target);
  if (initial_type_ < target)
    ApplyBoost(target);
}

ThreadPriorityScope::~ThreadPriorityScope() {
  Restore();
}

bool ThreadPriorityScope::Boost(ThreadType target) {
  CheckBoostTarget(target);
  if (!thread_ || boost_ || !(initial_type_ < target))
    return false;
  ApplyBoost(target);
  return changed_;
}

std::unique_ptr<ThreadTypeScope> ThreadPriorityScope::Clear(ThreadType type) {
  g_current_scope = nullptr;
  auto type_scope = std::make_unique<ThreadTypeScope>(type);
  UndoBoost();
  return type_scope;
}

// static
ThreadPriorityScope* ThreadPriorityScope::GetCurrent() {
  return g_current_scope;
}

void ThreadPriorityScope::ApplyBoost(ThreadType target) {
  boost_ = target;
  PlatformThread::SetThreadTypeOnHandle(thread_, target);
  changed_ = true;
}

void ThreadPriorityScope::UndoBoost() {
  if (!boost_)
    return;
  PlatformThread::SetThreadTypeOnHandle(
      thread_, outer_ && outer_->boost_ ? *outer_->boost_ : initial_type_);
  boost_.reset();
}

void ThreadPriorityScope::Restore() {
  // After Clear the head is null and stays so; otherwise the scope would put itself back into a
  // chain it has left.
  if (g_current_scope)
    g_current_scope = outer_;
  UndoBoost();
}

ScopedMayLoadLibraryAtBackgroundPriority::
    ScopedMayLoadLibraryAtBackgroundPriority(const Location& from_here,
                                             std::atomic<bool>* already_loaded)
    : trace_(TRACE_EVENT_CATEGORY("base"),
             "ScopedMayLoadLibraryAtBackgroundPriority",
             from_here),
      already_loaded_(already_loaded) {
  // Threads that read false at the same time each boost; the flag guards no other data, so relaxed
  // order is enough.
  if (!already_loaded_ || !already_loaded_->load(std::memory_order_relaxed))
    priority_.emplace(ThreadType::kDefault);
}

ScopedMayLoadLibraryAtBackgroundPriority::
    ~ScopedMayLoadLibraryAtBackgroundPriority() {
  priority_.reset();
  if (already_loaded_)
    already_loaded_->store(true, std::memory_order_relaxed);
}

}  // namespace base
