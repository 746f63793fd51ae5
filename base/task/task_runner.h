// The posting interface every runner implements, and the helpers built on
// it. A task is a OnceClosure posted with a Location; passing it into any
// operation moves it, so the caller no longer owns it whether or not the
// post succeeds.
#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/delay_policy.h"
#include "base/task/delayed_task_handle.h"
#include "base/time/time.h"

namespace base {

class TaskRunner;

// What the last release of a runner does: calls its `OnDestruct`.
void DestroyTaskRunner(const TaskRunner* runner);

// The last release of a runner calls its `OnDestruct`.
struct TaskRunnerTraits {
  static void Destruct(const TaskRunner* runner);
};

class TaskRunner : public ThreadSafeRefCounted<TaskRunner, TaskRunnerTraits> {
 public:
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `task` after `delay` (zero: as soon as possible). False when the
  // runner refuses it.
  virtual bool PostDelayedTask(const Location& from_here,
                               OnceClosure task,
                               TimeDelta delay) = 0;

  bool PostTask(const Location& from_here, OnceClosure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }

  // Runs `task` here, then `reply` on the sequence that called. Fatal when
  // the post succeeds on a thread without a current sequenced runner. The
  // bound state of a task or reply that never runs is destroyed on the
  // reply sequence when it can be.
  bool PostTaskAndReply(const Location& from_here,
                        OnceClosure task,
                        OnceClosure reply);

  // `task`'s result is handed to `reply` on the calling sequence.
  template <typename R, typename ReplyArg>
  bool PostTaskAndReplyWithResult(const Location& from_here,
                                  OnceCallback<R()> task,
                                  OnceCallback<void(ReplyArg)> reply);

 protected:
  friend struct TaskRunnerTraits;
  friend void DestroyTaskRunner(const TaskRunner* runner);

  TaskRunner();
  virtual ~TaskRunner();

  // What the last release does; by default deletes the runner here.
  virtual void OnDestruct() const;
};

class SequenceTaskRunner : public TaskRunner {
 public:
  // As `PostDelayedTask`, but never run inside a nested run loop.
  virtual bool PostNonNestableDelayedTask(const Location& from_here,
                                          OnceClosure task,
                                          TimeDelta delay) = 0;

  bool PostNonNestableTask(const Location& from_here, OnceClosure task) {
    return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
  }

  // A delayed post whose handle cancels it. A refused task makes the handle
  // report itself invalid.
  virtual DelayedTaskHandle PostCancelableDelayedTask(const Location& from_here,
                                                      OnceClosure task,
                                                      TimeDelta delay);
  virtual DelayedTaskHandle PostCancelableDelayedTaskAt(
      const Location& from_here,
      OnceClosure task,
      TimeTicks run_time,
      RunTimePolicy delay_policy);

  // At an absolute time; a null time means now. By default the time becomes
  // a delay and the policy is dropped.
  virtual bool PostDelayedTaskAt(const Location& from_here,
                                 OnceClosure task,
                                 TimeTicks run_time,
                                 RunTimePolicy delay_policy);

  // May run `task` at once on the calling thread while the sequence is
  // idle; by default it is posted.
  virtual bool RunOrPostTask(const Location& from_here, OnceClosure task);

  virtual bool RunsTasksInCurrentSequence() const = 0;

  // Posts, non-nestable, a task that calls `deleter` on `object`. A refused
  // post deletes nothing.
  virtual bool DeleteOrReleaseSoon(const Location& from_here,
                                   void (*deleter)(const void*),
                                   const void* object);

  template <typename T>
  bool DeleteSoon(const Location& from_here, const T* object) {
    return DeleteOrReleaseSoon(
        from_here, [](const void* o) { delete static_cast<const T*>(o); },
        object);
  }
  template <typename T>
  bool DeleteSoon(const Location& from_here, std::unique_ptr<T> object) {
    return DeleteSoon(from_here, object.release());
  }
  // Drops one reference on the runner's sequence.
  template <typename T>
  bool ReleaseSoon(const Location& from_here, SharedRef<T>&& object) {
    T* raw = object.get();
    if (!raw) {
      return false;
    }
    // The reference moves into the posted task.
    raw->AddRef();
    object.reset();
    return DeleteOrReleaseSoon(
        from_here, [](const void* o) { static_cast<const T*>(o)->Release(); },
        raw);
  }

 protected:
  SequenceTaskRunner();
  ~SequenceTaskRunner() override;
};

class SingleThreadTaskRunner : public SequenceTaskRunner {
 public:
  // Whether the calling thread is the runner's thread.
  virtual bool BelongsToCurrentThread() const;

 protected:
  SingleThreadTaskRunner();
  ~SingleThreadTaskRunner() override;
};

namespace internal {

template <typename R>
struct ResultHolder {
  std::optional<R> value;
};

}  // namespace internal

template <typename R, typename ReplyArg>
bool TaskRunner::PostTaskAndReplyWithResult(
    const Location& from_here,
    OnceCallback<R()> task,
    OnceCallback<void(ReplyArg)> reply) {
  auto holder = std::make_unique<internal::ResultHolder<R>>();
  internal::ResultHolder<R>* slot = holder.get();
  return PostTaskAndReply(
      from_here,
      BindOnce(
          [](OnceCallback<R()> task, internal::ResultHolder<R>* slot) {
            slot->value.emplace(std::move(task).Run());
          },
          std::move(task), Unretained(slot)),
      BindOnce(
          [](OnceCallback<void(ReplyArg)> reply,
             std::unique_ptr<internal::ResultHolder<R>> holder) {
            std::move(reply).Run(std::move(*holder->value));
          },
          std::move(reply), std::move(holder)));
}

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
