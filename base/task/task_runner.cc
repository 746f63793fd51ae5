/*
 * Implements the parts of the runner interfaces that can be built on a plain delayed post: task
 * with reply, cancelable posts, posts at an absolute time, and deletion on the runner's sequence.
 * A task and its reply travel together in one relay object, which moves from the caller into the
 * posted task and then into the posted reply, and whose destructor decides where unrun callbacks
 * die. Cancelable posts wrap the task in a closure tied to the handle's delegate by a weak
 * reference.
 */
#include "base/task/task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/memory/weak_ref.h"
#include "base/task/block_shutdown_fizzle_scope.h"
#include "base/task/current_task_runner.h"

namespace base {

namespace {

// The state of one PostTaskAndReply: first inside the posted task, then
// inside the posted reply.
class TaskReplyRelay {
 public:
  TaskReplyRelay(const Location& location,
                 OnceClosure task,
                 OnceClosure reply,
                 SharedRef<SequenceTaskRunner> reply_runner)
      : location_(location),
        task_(std::move(task)),
        reply_(std::move(reply)),
        reply_runner_(std::move(reply_runner)) {}
  TaskReplyRelay(TaskReplyRelay&& other) noexcept = default;
  TaskReplyRelay& operator=(TaskReplyRelay&&) = delete;

  // Covers three situations. After a move or a finished reply, `reply_` is null and only the
  // resets happen. With an unrun reply on a foreign sequence, the contents move to a heap relay
  // that is deleted over there. On the reply sequence itself, or without a reply runner, the
  // callbacks are destroyed here.
  ~TaskReplyRelay() {
    // A reply that never runs dies on its own sequence, with the task, when
    // that sequence can be reached.
    if (!reply_.is_null() && reply_runner_ &&
        !reply_runner_->RunsTasksInCurrentSequence()) {
      BlockShutdownFizzleScope fizzle;
      SequenceTaskRunner* runner = reply_runner_.get();
      // The moved relay keeps the runner alive until it dies there.
      auto* relay = new TaskReplyRelay(std::move(*this));
      if (!runner->DeleteSoon(FROM_HERE, relay)) {
        // The reply sequence is gone: the relay dies where the refusal
        // happened rather than never.
        relay->reply_runner_.reset();
        // With its runner cleared, this relay's destructor skips the hand-over; with the runner
        // still set it would repeat the refused post without end.
        delete relay;
      }
    }
    reply_runner_.reset();
    reply_.Reset();
    task_.Reset();
  }

  // Takes the relay by value, so if the reply cannot be posted the relay still has an owner whose
  // destructor disposes of the reply.
  static void RunTaskAndPostReply(TaskReplyRelay relay) {
    CHECK(!relay.task_.is_null());
    std::move(relay.task_).Run();
    SequenceTaskRunner* reply_runner = relay.reply_runner_.get();
    // Copied out because the call below also moves the relay, location included.
    const Location location = relay.location_;
    // A refused reply is destroyed through the relay's destructor.
    reply_runner->PostTask(
        location, BindOnce(&TaskReplyRelay::RunReply, std::move(relay)));
  }

 private:
  static void RunReply(TaskReplyRelay relay) {
    CHECK(!relay.reply_.is_null());
    std::move(relay.reply_).Run();
  }

  Location location_;
  OnceClosure task_;
  OnceClosure reply_;
  SharedRef<SequenceTaskRunner> reply_runner_;
};

// The default handle delegate: the posted wrapper runs its task only while
// the delegate's weak references are valid.
class CancelableTaskDelegate : public DelayedTaskHandle::Delegate {
 public:
  CancelableTaskDelegate() : weak_factory_(this) {}

  // The wrapped closure holds the weak reference, so validity follows the closure: once a runner
  // destroys it unrun, as after a refused post, the handle turns invalid without being told.
  bool IsValid() const override { return weak_factory_.HasWeakRefs(); }

  void CancelTask() override { weak_factory_.InvalidateWeakRefs(); }

  OnceClosure Wrap(OnceClosure task) {
    return BindOnce(
        [](WeakRef<CancelableTaskDelegate> delegate, OnceClosure task) {
          if (!delegate) {
            return;
          }
          // The handle is invalid from the moment the task runs.
          delegate->weak_factory_.InvalidateWeakRefs();
          // The delegate is not touched after this point, so the task is free to destroy the
          // handle that owns it.
          std::move(task).Run();
        },
        weak_factory_.GetWeakRef(), std::move(task));
  }

 private:
  WeakRefFactory<CancelableTaskDelegate> weak_factory_;
};

}  // namespace

void TaskRunnerTraits::Destruct(const TaskRunner* runner) {
  DestroyTaskRunner(runner);
}

void DestroyTaskRunner(const TaskRunner* runner) {
  runner->OnDestruct();
}

TaskRunner::TaskRunner() = default;
TaskRunner::~TaskRunner() = default;

void TaskRunner::OnDestruct() const {
  delete this;
}

bool TaskRunner::PostTaskAndReply(const Location& from_here,
                                  OnceClosure task,
                                  OnceClosure reply) {
  SharedRef<SequenceTaskRunner> reply_runner;
  // Asked first because fetching the current runner on a thread without one is fatal.
  const bool has_reply_sequence = HasCurrentSequencedTaskRunner();
  if (has_reply_sequence) {
    reply_runner = CurrentSequencedTaskRunner();
  }
  const bool posted = PostTask(
      from_here,
      BindOnce(&TaskReplyRelay::RunTaskAndPostReply,
               TaskReplyRelay(from_here, std::move(task), std::move(reply),
                              std::move(reply_runner))));
  // A reply needs a sequence to return to.
  CHECK(!posted || has_reply_sequence);
  // The check comes after the post so that a refused post without a reply sequence returns false
  // instead of crashing.
  return posted;
}

SequenceTaskRunner::SequenceTaskRunner() = default;
SequenceTaskRunner::~SequenceTaskRunner() = default;

DelayedTaskHandle SequenceTaskRunner::PostCancelableDelayedTask(
    const Location& from_here,
    OnceClosure task,
    TimeDelta delay) {
  auto delegate = std::make_unique<CancelableTaskDelegate>();
  // Wrapping has to happen while the delegate is still owned here; the result of the post is not
  // needed, since a dropped closure already invalidates the handle.
  OnceClosure wrapped = delegate->Wrap(std::move(task));
  PostDelayedTask(from_here, std::move(wrapped), delay);
  return DelayedTaskHandle(std::move(delegate));
}

DelayedTaskHandle SequenceTaskRunner::PostCancelableDelayedTaskAt(
    const Location& from_here,
    OnceClosure task,
    TimeTicks run_time,
    RunTimePolicy delay_policy) {
  auto delegate = std::make_unique<CancelableTaskDelegate>();
  OnceClosure wrapped = delegate->Wrap(std::move(task));
  PostDelayedTaskAt(from_here, std::move(wrapped), run_time, delay_policy);
  return DelayedTaskHandle(std::move(delegate));
}

bool SequenceTaskRunner::PostDelayedTaskAt(const Location& from_here,
                                           OnceClosure task,
                                           TimeTicks run_time,
                                           RunTimePolicy) {
  // A run time in the past is not clamped: five seconds ago becomes a delay of about -5 s, and the
  // PostDelayedTask override has to accept that.
  const TimeDelta delay =
      run_time.is_null() ? TimeDelta() : run_time - TimeTicks::Now();
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool SequenceTaskRunner::RunOrPostTask(const Location& from_here,
                                       OnceClosure task) {
  return PostTask(from_here, std::move(task));
}

bool SequenceTaskRunner::DeleteOrReleaseSoon(const Location& from_here,
                                             void (*deleter)(const void*),
                                             const void* object) {
  BlockShutdownFizzleScope fizzle;
  // Non-nestable, so the object is not destroyed inside a nested run loop while an outer frame may
  // still be using it.
  return PostNonNestableTask(
      from_here, BindOnce([](void (*deleter)(const void*),
                             const void* object) { deleter(object); },
                          deleter, object));
}

SingleThreadTaskRunner::SingleThreadTaskRunner() = default;
SingleThreadTaskRunner::~SingleThreadTaskRunner() = default;

bool SingleThreadTaskRunner::BelongsToCurrentThread() const {
  return RunsTasksInCurrentSequence();
}

}  // namespace base
