// The calling thread's current runners. A scope makes a runner current for
// a stretch of code; scopes nest and must end in reverse order of their
// start, each restoring the runner that was current before it.
#ifndef BASE_TASK_CURRENT_TASK_RUNNER_H_
#define BASE_TASK_CURRENT_TASK_RUNNER_H_

#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"

namespace base {

// The current sequenced runner; fatal when none is set.
SharedRef<SequenceTaskRunner> CurrentSequencedTaskRunner();
bool HasCurrentSequencedTaskRunner();

// The current single-thread runner; fatal when none is set.
SharedRef<SingleThreadTaskRunner> CurrentSingleThreadTaskRunner();
bool HasCurrentSingleThreadTaskRunner();

class SequencedRunnerScope {
 public:
  // Fatal when another sequenced runner is already current.
  explicit SequencedRunnerScope(SharedRef<SequenceTaskRunner> runner);
  // Replaces whatever is current, without the check.
  enum class Override { kOverride };
  SequencedRunnerScope(SharedRef<SequenceTaskRunner> runner, Override);
  SequencedRunnerScope(const SequencedRunnerScope&) = delete;
  SequencedRunnerScope& operator=(const SequencedRunnerScope&) = delete;
  ~SequencedRunnerScope();

  SequenceTaskRunner* runner() const { return runner_.get(); }

 private:
  SharedRef<SequenceTaskRunner> runner_;
  SequencedRunnerScope* const previous_;
};

// Also makes the runner the current sequenced runner.
class SingleThreadRunnerScope {
 public:
  // Fatal when another single-thread runner is already current.
  explicit SingleThreadRunnerScope(SharedRef<SingleThreadTaskRunner> runner);
  using Override = SequencedRunnerScope::Override;
  SingleThreadRunnerScope(SharedRef<SingleThreadTaskRunner> runner, Override);
  SingleThreadRunnerScope(const SingleThreadRunnerScope&) = delete;
  SingleThreadRunnerScope& operator=(const SingleThreadRunnerScope&) = delete;
  ~SingleThreadRunnerScope();

  SingleThreadTaskRunner* runner() const { return runner_.get(); }

 private:
  SharedRef<SingleThreadTaskRunner> runner_;
  SingleThreadRunnerScope* const previous_;
  SequencedRunnerScope sequenced_scope_;
};

}  // namespace base

#endif  // BASE_TASK_CURRENT_TASK_RUNNER_H_
