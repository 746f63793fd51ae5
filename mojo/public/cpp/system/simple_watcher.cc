/*
 * Delivers one handle's signal changes to a callback on a chosen sequence, through a trap that
 * holds one trigger at a time. Watch gives the trap the address of a new Context and, under
 * automatic arming, calls ArmOrNotify. Trap events reach Notify on any thread, which runs
 * OnHandleReady directly or posts it to the task runner. Notifications carry a weak reference and
 * the watch id, so those left over from a destroyed watcher or an earlier watch do nothing.
 * OnHandleReady arms again when the policy is automatic.
 */
#include "mojo/public/cpp/system/simple_watcher.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/task/common/task_annotator.h"
#include "base/task/current_task_runner.h"
#include "base/trace_event/trace_event.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/system/trap.h"

namespace mojo {

// One per `Watch`; its address is the trigger's context, and the trap holds
// a reference to it while the trigger exists.
class SimpleWatcher::Context : public base::ThreadSafeRefCounted<Context> {
 public:
  Context(base::WeakRef<SimpleWatcher> watcher,
          base::SharedRef<base::SequenceTaskRunner> task_runner,
          uint32_t watch_id,
          const char* handler_tag)
      : watcher_(std::move(watcher)),
        task_runner_(std::move(task_runner)),
        watch_id_(watch_id),
        handler_tag_(handler_tag) {}

  const base::WeakRef<SimpleWatcher>& watcher() const { return watcher_; }
  const base::SharedRef<base::SequenceTaskRunner>& task_runner() const {
    return task_runner_;
  }
  uint32_t watch_id() const { return watch_id_; }
  const char* handler_tag() const { return handler_tag_; }

 private:
  friend class base::ThreadSafeRefCounted<Context>;
  ~Context() = default;

  const base::WeakRef<SimpleWatcher> watcher_;
  const base::SharedRef<base::SequenceTaskRunner> task_runner_;
  const uint32_t watch_id_;
  // The string is not copied, so a tag must outlive the watcher and this context.
  const char* const handler_tag_;
};

namespace {

base::SharedRef<base::SequenceTaskRunner> RunnerOrCurrent(
    base::SharedRef<base::SequenceTaskRunner> runner) {
  return runner ? std::move(runner) : base::CurrentSequencedTaskRunner();
}

}  // namespace

// task_runner_ is declared before is_default_task_runner_, so the comparison finds it set. Only a
// watcher made on the thread whose single-thread runner it uses gets the flag, and Notify skips
// posting for no other.
SimpleWatcher::SimpleWatcher(const base::Location& from_here,
                             ArmingPolicy arming_policy,
                             base::SharedRef<base::SequenceTaskRunner> runner,
                             const char* handler_tag)
    : arming_policy_(arming_policy),
      task_runner_(RunnerOrCurrent(std::move(runner))),
      is_default_task_runner_(
          base::HasCurrentSingleThreadTaskRunner() &&
          static_cast<base::SequenceTaskRunner*>(
              base::CurrentSingleThreadTaskRunner().get()) ==
              task_runner_.get()),
      handler_tag_(handler_tag ? handler_tag : from_here.file_name()) {
  CHECK_EQ(CreateTrap(&SimpleWatcher::Notify, &trap_handle_), MOJO_RESULT_OK);
}

SimpleWatcher::~SimpleWatcher() {
  // Cancel has to come before the close: it takes the trigger off while the trap still exists and
  // drops posted notifications.
  if (IsWatching())
    Cancel();
  MojoClose(trap_handle_);
}

MojoResult SimpleWatcher::Watch(MojoHandle handle,
                                MojoHandleSignals signals,
                                MojoTriggerCondition condition,
                                ReadyCallbackWithState callback) {
  // A second watch would overwrite the context and callback of the first while its trigger was
  // still in the trap.
  CHECK(!IsWatching());
  callback_ = std::move(callback);
  handle_ = handle;
  ++watch_id_;
  context_ = base::MakeSharedRef<Context>(
      weak_factory_.GetWeakRef(), task_runner_, watch_id_, handler_tag_);
  // The trap's own reference, dropped by its cancellation event.
  context_->AddRef();
  const MojoResult result =
      MojoAddTrigger(trap_handle_, handle, signals, condition,
                     reinterpret_cast<uintptr_t>(context_.get()), nullptr);
  // No trigger was made, so no cancellation event will drop the trap's reference; it is released
  // here and the watcher goes back to not watching.
  if (result != MOJO_RESULT_OK) {
    context_->Release();
    context_ = nullptr;
    handle_ = 0;
    callback_.Reset();
    return result;
  }
  if (arming_policy_ == ArmingPolicy::kAutomatic)
    ArmOrNotify();
  return MOJO_RESULT_OK;
}

MojoResult SimpleWatcher::Watch(MojoHandle handle,
                                MojoHandleSignals signals,
                                ReadyCallback callback) {
  return Watch(handle, signals, MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
               base::BindRepeating(
                   [](const ReadyCallback& callback, MojoResult result,
                      const MojoHandleSignalsState&) { callback.Run(result); },
                   std::move(callback)));
}

void SimpleWatcher::Cancel() {
  if (!IsWatching())
    return;
  handle_ = 0;
  callback_.Reset();
  // The local reference keeps the context alive through the removal, whose cancellation event
  // makes Notify release the trap's reference. The members are cleared first, so IsWatching is
  // already false by then.
  base::SharedRef<Context> context = std::move(context_);
  context_ = nullptr;
  MojoRemoveTrigger(trap_handle_, reinterpret_cast<uintptr_t>(context.get()),
                    nullptr);
  // Notifications posted by the removal, or before it, are dropped.
  weak_factory_.InvalidateWeakRefs();
}

MojoResult SimpleWatcher::Arm(MojoResult* ready_result,
                              MojoHandleSignalsState* ready_state) {
  uint32_t num_events = 1;
  MojoTrapEvent event = {};
  event.struct_size = sizeof(event);
  const MojoResult result =
      MojoArmTrap(trap_handle_, nullptr, &num_events, &event);
  // The out values are written in this case alone; for other results the caller's own defaults
  // stay.
  if (result == MOJO_RESULT_FAILED_PRECONDITION) {
    if (ready_result)
      *ready_result = event.result;
    if (ready_state)
      *ready_state = event.signals_state;
  }
  return result;
}

void SimpleWatcher::ArmOrNotify() {
  if (!IsWatching())
    return;
  MojoResult ready_result = MOJO_RESULT_UNKNOWN;
  MojoHandleSignalsState ready_state = {};
  const MojoResult result = Arm(&ready_result, &ready_state);
  if (result != MOJO_RESULT_FAILED_PRECONDITION)
    return;  // armed, or no trigger left after the handle closed
  base::TaskAnnotator::ScopedIpcContext ipc_context(0, handler_tag_);
  // Posting keeps the callback out of the caller's stack, even when the condition holds already.
  task_runner_->PostTask(
      base::Location("ArmOrNotify", __FILE__, __LINE__),
      base::BindOnce(&SimpleWatcher::OnHandleReady, weak_factory_.GetWeakRef(),
                     watch_id_, ready_result, ready_state));
}

// static
void SimpleWatcher::Notify(const MojoTrapEvent* event) {
  auto* context = reinterpret_cast<Context*>(event->trigger_context);
  const bool within_api_call =
      event->flags & MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL;
  // The order of the tests matters: the weak reference may be looked at only on the watcher's
  // sequence, so the sequence check comes first. Events raised within an API call are posted,
  // because a direct callback would re-enter the caller, for example in the middle of Cancel.
  if (!within_api_call &&
      context->task_runner()->RunsTasksInCurrentSequence() &&
      context->watcher() && context->watcher()->is_default_task_runner_) {
    context->watcher()->OnHandleReady(context->watch_id(), event->result,
                                      event->signals_state);
  } else {
    base::TaskAnnotator::ScopedIpcContext ipc_context(0,
                                                      context->handler_tag());
    context->task_runner()->PostTask(
        base::Location("Notify", __FILE__, __LINE__),
        base::BindOnce(&SimpleWatcher::OnHandleReady, context->watcher(),
                       context->watch_id(), event->result,
                       event->signals_state));
  }
  // The trigger is gone: the trap never fires for it again.
  if (event->result == MOJO_RESULT_CANCELLED)
    context->Release();
}

void SimpleWatcher::OnHandleReady(uint32_t watch_id,
                                  MojoResult result,
                                  const MojoHandleSignalsState& state) {
  if (watch_id != watch_id_)
    return;  // from an earlier watch
  // Runs a copy, since the callback may call Cancel or destroy the watcher, which would free
  // callback_ and its bound arguments during the run.
  ReadyCallbackWithState callback = callback_;
  // The state is cleared before the callback runs, so the callback may call Watch again at once.
  if (result == MOJO_RESULT_CANCELLED) {
    context_ = nullptr;
    handle_ = 0;
    callback_.Reset();
  }
  if (callback.is_null())
    return;
  base::WeakRef<SimpleWatcher> weak_self = weak_factory_.GetWeakRef();
  auto* const category = TRACE_EVENT_CATEGORY("toplevel");
  // Read once, so that a begin event gets its end even if tracing is switched while the callback
  // runs.
  const bool traced = category->is_enabled();
  if (traced) {
    base::trace_event::TracedDictionary args;
    args.Add("handler_tag", handler_tag_);
    base::trace_event::EmitTraceEvent(
        category, base::trace_event::TraceEventPhase::kBegin,
        "SimpleWatcher::OnHandleReady", std::move(args));
  }
  callback.Run(result, state);
  if (traced) {
    base::trace_event::EmitTraceEvent(category,
                                      base::trace_event::TraceEventPhase::kEnd,
                                      "SimpleWatcher::OnHandleReady");
  }
  // The callback may have destroyed the watcher.
  if (weak_self && result != MOJO_RESULT_FAILED_PRECONDITION &&
      arming_policy_ == ArmingPolicy::kAutomatic && IsWatching()) {
    // Not reached for result 9: the condition can never hold again, so arming would fail each time
    // and post the same notification without end.
    ArmOrNotify();
  }
}

}  // namespace mojo
