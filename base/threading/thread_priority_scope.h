// Temporary priority boosts of the calling thread. A low-priority thread that
// may load libraries runs at normal priority meanwhile, so that it does not
// hold the loader lock at background priority while others wait for it.
#ifndef BASE_THREADING_THREAD_PRIORITY_SCOPE_H_
#define BASE_THREADING_THREAD_PRIORITY_SCOPE_H_

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/location.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_event.h"

namespace base {

// Raises the calling thread to a target type for the scope's lifetime when
// it runs below it. Scopes of one thread nest; an inner scope starts from the
// outer scope's boost and gives it back at its end.
class ThreadPriorityScope {
 public:
  // `target` above kHighest crashes.
  explicit ThreadPriorityScope(ThreadType target);
  ThreadPriorityScope(const ThreadPriorityScope&) = delete;
  ThreadPriorityScope& operator=(const ThreadPriorityScope&) = delete;
  ~ThreadPriorityScope();

  // Boosts to `target` when this scope has not boosted yet and started
  // below it; true when applying the boost succeeded. `target` above
  // kHighest crashes.
  bool Boost(ThreadType target);

  // For pool workers between tasks: leaves the thread's chain of scopes,
  // opens a type scope of `type` and undoes this scope's boost.
  std::unique_ptr<ThreadTypeScope> Clear(ThreadType type);

  ThreadType initial_type() const { return initial_type_; }
  const std::optional<ThreadType>& boost() const { return boost_; }

  // The calling thread's innermost scope, or null.
  static ThreadPriorityScope* GetCurrent();

 private:
  void ApplyBoost(ThreadType target);
  // Gives the thread the outer scope's boost, else this scope's initial type.
  void UndoBoost();
  void Restore();

  ThreadType initial_type_;
  HANDLE thread_;
  std::optional<ThreadType> boost_;
  bool changed_ = false;
  ThreadPriorityScope* outer_;
};

// Marks code that may load libraries: a thread below kDefault runs at
// kDefault meanwhile. With `already_loaded`, only a scope that sees the flag
// false boosts; its end sets the flag.
class ScopedMayLoadLibraryAtBackgroundPriority {
 public:
  ScopedMayLoadLibraryAtBackgroundPriority(const Location& from_here,
                                           std::atomic<bool>* already_loaded);
  ScopedMayLoadLibraryAtBackgroundPriority(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ScopedMayLoadLibraryAtBackgroundPriority& operator=(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ~ScopedMayLoadLibraryAtBackgroundPriority();

 private:
  // Begins first and ends last.
  trace_event::ScopedTraceEvent trace_;
  std::optional<ThreadPriorityScope> priority_;
  std::atomic<bool>* const already_loaded_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_PRIORITY_SCOPE_H_
