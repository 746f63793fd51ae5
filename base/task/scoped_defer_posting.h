// While the outermost scope on a thread is open, posts handed to
// `PostOrDefer` are kept and posted, in order, when it closes; inner scopes
// do nothing. Posting into a task queue runs inside one, so code that runs
// during a post (tracing) cannot post re-entrantly into the queue.
#ifndef BASE_TASK_SCOPED_DEFER_POSTING_H_
#define BASE_TASK_SCOPED_DEFER_POSTING_H_

#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

class ScopedDeferPosting {
 public:
  ScopedDeferPosting();
  ScopedDeferPosting(const ScopedDeferPosting&) = delete;
  ScopedDeferPosting& operator=(const ScopedDeferPosting&) = delete;
  ~ScopedDeferPosting();

  // Keeps the post while a scope is open on the calling thread, else posts
  // it at once.
  static void PostOrDefer(SharedRef<SequenceTaskRunner> runner,
                          const Location& from_here,
                          OnceClosure task,
                          TimeDelta delay);

  static bool IsPresent();

 private:
  struct DeferredPost {
    SharedRef<SequenceTaskRunner> runner;
    Location from_here;
    OnceClosure task;
    TimeDelta delay;
  };

  bool outermost_ = false;
  std::vector<DeferredPost> deferred_;
};

}  // namespace base

#endif  // BASE_TASK_SCOPED_DEFER_POSTING_H_
