/*
 * Moves messages between one pipe end and a message sink, and turns pipe failures into an error
 * callback. A manually armed watcher, a sync watcher or a posted task leads into
 * ReadAvailableMessages, which dispatches a message and then re-arms the watcher or posts tasks
 * for what is still queued. Writes go through Accept, which shares the pipe handle with
 * HandleError and CloseMessagePipe under the optional send lock. A receiver may destroy the
 * connector while handling a message, so code following a dispatch checks a weak reference held on
 * the stack.
 */
#include "mojo/public/cpp/bindings/connector.h"

#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/threading/sequence_local_storage_map.h"
#include "base/trace_event/trace_event.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/sync_wait_registry.h"
#include "mojo/public/cpp/system/handle_signal_tracker.h"
#include "mojo/public/cpp/system/simple_watcher.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo {

// The innermost dispatch of a sequence; a nested run loop re-arms the
// watchers of every connector whose dispatch is in progress, so their
// messages keep flowing inside it.
class Connector::DispatchNestingObserver
    : public base::RunLoop::NestingObserver {
 public:
  // The sequence's observer, made and registered on first use; null on a
  // thread without its own task runner.
  static DispatchNestingObserver* ForCurrentSequence() {
    // The observer lives in sequence-local storage and registers with this thread's run loop, so
    // both must be present. On null, DispatchMessage keeps no record.
    if (!base::HasCurrentSingleThreadTaskRunner() ||
        !base::internal::SequenceLocalStorageMap::IsSetForCurrentThread()) {
      return nullptr;
    }
    // One slot number serves all sequences; each sequence's map holds its own observer under it.
    static const int slot =
        base::internal::GenerateSequenceLocalStorageSlotNumber();
    auto& map = base::internal::SequenceLocalStorageMap::GetForCurrentThread();
    if (auto* observer = static_cast<DispatchNestingObserver*>(map.Get(slot)))
      return observer;
    auto* observer = new DispatchNestingObserver();
    // The map owns the observer, and deleting it also unregisters it, so connectors keep only a
    // raw pointer.
    map.Set(slot, observer, [](void* value) {
      delete static_cast<DispatchNestingObserver*>(value);
    });
    return observer;
  }

  ActiveDispatchRecord*& top() { return top_; }

  void NestedLoopBegins() override;
  void NestedLoopEnds() override {}

 private:
  DispatchNestingObserver() {
    base::RunLoop::AddNestingObserverOnCurrentThread(this);
  }
  ~DispatchNestingObserver() override {
    base::RunLoop::RemoveNestingObserverOnCurrentThread(this);
  }

  ActiveDispatchRecord* top_ = nullptr;
};

// A link in the sequence's list of dispatches in progress, with the newest at top(). It refers to
// its connector weakly because the receiver may destroy the connector in mid-dispatch;
// NestedLoopBegins then skips the record.
class Connector::ActiveDispatchRecord {
 public:
  ActiveDispatchRecord(base::WeakRef<Connector> connector,
                       DispatchNestingObserver* observer)
      : connector_(std::move(connector)), observer_(observer) {
    outer_ = observer_->top();
    if (outer_)
      outer_->inner_ = this;
    observer_->top() = this;
  }
  ActiveDispatchRecord(const ActiveDispatchRecord&) = delete;
  ActiveDispatchRecord& operator=(const ActiveDispatchRecord&) = delete;
  ~ActiveDispatchRecord() {
    // Unlinking works in any order. With A, B and C pushed and B ending first, C's outer becomes
    // A, A's inner becomes C, and the top stays C.
    if (observer_->top() == this)
      observer_->top() = outer_;
    else if (inner_)
      inner_->outer_ = outer_;
    if (outer_)
      outer_->inner_ = inner_;
  }

  const base::WeakRef<Connector>& connector() const { return connector_; }
  ActiveDispatchRecord* outer() const { return outer_; }

 private:
  const base::WeakRef<Connector> connector_;
  DispatchNestingObserver* const observer_;
  ActiveDispatchRecord* outer_ = nullptr;
  ActiveDispatchRecord* inner_ = nullptr;
};

void Connector::DispatchNestingObserver::NestedLoopBegins() {
  // A watcher that has fired stays unarmed while its message is handled, as ReadAvailableMessages
  // re-arms it only afterwards. Without this pass a nested loop could run without hearing of new
  // messages.
  for (ActiveDispatchRecord* record = top_; record; record = record->outer()) {
    if (record->connector() && record->connector()->watcher_)
      record->connector()->watcher_->ArmOrNotify();
  }
}

namespace {

constexpr MojoOptions kDefaultOptions = {sizeof(MojoOptions), 0};

std::string HeaderValidatorDescription(const char* interface_name) {
  return std::string(interface_name ? interface_name : "Generic") +
         "MessageHeaderValidator";
}

}  // namespace

Connector::Connector(MojoHandle message_pipe,
                     SendMode send_mode,
                     const char* interface_name)
    : message_pipe_(message_pipe),
      interface_name_(interface_name),
      header_validator_(HeaderValidatorDescription(interface_name)) {
  // In the single-threaded mode the optional stays empty, and Accept, HandleError and
  // CloseMessagePipe skip the locking.
  if (send_mode == SendMode::kMultiThreadedSend)
    send_lock_.emplace();
  weak_self_ = weak_factory_.GetWeakRef();
}

Connector::~Connector() {
  if (receiving_)
    CancelWait();
  weak_factory_.InvalidateWeakRefs();
  if (message_pipe_)
    MojoClose(std::exchange(message_pipe_, 0));
}

void Connector::StartReceiving(
    base::SharedRef<base::SequenceTaskRunner> task_runner,
    bool allow_sync_wakeups) {
  task_runner_ = std::move(task_runner);
  allow_sync_wakeups_ = allow_sync_wakeups;
  if (task_runner_->RunsTasksInCurrentSequence()) {
    WaitToReadMore();
  } else {
    // The watcher is set up on the target sequence; the weak reference cancels the task if the
    // connector goes first.
    task_runner_->PostTask(
        base::Location("StartReceiving", __FILE__, __LINE__),
        base::BindOnce(&Connector::WaitToReadMore, weak_factory_.GetWeakRef()));
  }
}

void Connector::WaitToReadMore() {
  CHECK(!paused_);
  // Looked up here and not in the constructor, which may run on a different sequence.
  if (!nesting_observer_)
    nesting_observer_ = DispatchNestingObserver::ForCurrentSequence();
  watcher_ = std::make_unique<SimpleWatcher>(
      base::Location("WaitToReadMore", __FILE__, __LINE__),
      SimpleWatcher::ArmingPolicy::kManual, task_runner_, interface_name_);
  // Unretained is enough because the connector owns the watcher and CancelWait destroys it.
  const MojoResult result = watcher_->Watch(
      message_pipe_, MOJO_HANDLE_SIGNAL_READABLE,
      MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
      base::BindRepeating(
          [](Connector* connector, MojoResult result,
             const MojoHandleSignalsState&) { connector->OnPipeReady(result); },
          base::Unretained(this)));
  if (result != MOJO_RESULT_OK) {
    // Reported later, never inside the caller.
    task_runner_->PostTask(
        base::Location("WaitToReadMore", __FILE__, __LINE__),
        base::BindOnce(&Connector::OnPipeReady, weak_self_, result));
  } else {
    watcher_->ArmOrNotify();
  }
  if (allow_sync_wakeups_) {
    if (!sync_watcher_) {
      sync_watcher_ = std::make_unique<SyncPipeWatcher>(
          message_pipe_, MOJO_HANDLE_SIGNAL_READABLE,
          base::BindRepeating(&Connector::OnSyncPipeReady,
                              base::Unretained(this)));
    }
    sync_watcher_->AllowWakeups();
  }
  receiving_ = true;
}

void Connector::OnPipeReady(MojoResult result) {
  // Readable can no longer be satisfied: the peer is closed and the queue is drained. The pipe can
  // stay as it is, while any other failure has it replaced.
  if (result == MOJO_RESULT_FAILED_PRECONDITION) {
    HandleError(false, false);
  } else if (result != MOJO_RESULT_OK) {
    HandleError(true, false);
  } else {
    ReadAvailableMessages();
  }
}

// While the depth is above zero, ReadAvailableMessages drains the pipe in its loop instead of
// posting tasks that the waiting sequence would not get to. CloseMessagePipe zeroes the depth and
// invalidates the weak references, so the decrement is skipped then and cannot wrap below zero.
void Connector::OnSyncPipeReady(MojoResult result) {
  base::WeakRef<Connector> weak_self = weak_self_;
  ++sync_watch_callback_depth_;
  OnPipeReady(result);
  if (weak_self)
    --sync_watch_callback_depth_;
}

void Connector::ReadAvailableMessages() {
  if (paused_ || error_.load())
    return;
  base::WeakRef<Connector> weak_self = weak_self_;
  for (;;) {
    MojoMessageHandle message = 0;
    const MojoResult result =
        MojoReadMessage(message_pipe_, &kDefaultOptions, &message);
    if (result == MOJO_RESULT_SHOULD_WAIT) {
      if (watcher_)
        watcher_->ArmOrNotify();
      return;
    }
    if (result != MOJO_RESULT_OK) {
      HandleError(result != MOJO_RESULT_FAILED_PRECONDITION, false);
      return;
    }
    const bool dispatched = DispatchMessage(message);
    // The weak reference is tested before paused_, which is a member and may be gone with the
    // connector.
    if (!dispatched || !weak_self || paused_)
      return;
    // Inside a sync wait every available message is dispatched at once.
    if (sync_watch_callback_depth_ > 0)
      continue;
    uint64_t limit = 0;
    uint64_t queued = 0;
    // What is still queued decides the next step. With 3 messages queued and 1 task pending, 2
    // more tasks are posted; the watcher stays unarmed until the queue is found empty.
    MojoQueryQuota(message_pipe_, 0, nullptr, &limit, &queued);
    if (queued == 0) {
      if (watcher_)
        watcher_->ArmOrNotify();
      return;
    }
    // One task per queued message, never more.
    while (pending_dispatch_tasks_ < queued)
      PostDispatchNextFromPipe();
    return;
  }
}

void Connector::PostDispatchNextFromPipe() {
  ++pending_dispatch_tasks_;
  task_runner_->PostTask(
      base::Location("PostDispatchNextMessageFromPipe", __FILE__, __LINE__),
      base::BindOnce(&Connector::DispatchNextFromPipe, weak_self_));
}

void Connector::DispatchNextFromPipe() {
  CHECK_GT(pending_dispatch_tasks_, 0u);
  // Counted down before reading, so that this task is not taken for a pending one when
  // ReadAvailableMessages tops up the tasks.
  --pending_dispatch_tasks_;
  ReadAvailableMessages();
}

// Checks one message and hands it to the receiver. A false result comes after HandleError has run,
// except when the receiver destroyed the connector: then it is just the receiver's own answer.
bool Connector::DispatchMessage(MojoMessageHandle handle) {
  Message message = Message::CreateFromMessageHandle(&handle);
  // The raw handle is still this function's to report and destroy when no message could be made
  // from it.
  if (message.IsNull()) {
    const std::string text =
        std::string(interface_name_ ? interface_name_ : "") +
        " One or more handle attachments were invalid.";
    MojoNotifyBadMessage(handle, text.data(),
                         static_cast<uint32_t>(text.size()), nullptr);
    MojoDestroyMessage(handle);
    HandleError(true, false);
    return false;
  }
  if (!header_validator_.Accept(&message)) {
    HandleError(true, false);
    return false;
  }

  base::WeakRef<Connector> weak_self = weak_self_;
  std::optional<ActiveDispatchRecord> record;
  if (!is_dispatching_ && nesting_observer_) {
    is_dispatching_ = true;
    record.emplace(weak_self, nesting_observer_);
  }

  auto* const category = TRACE_EVENT_CATEGORY("disabled-by-default-mojom");
  // Kept in a local so that the end event matches the begin event even if tracing is switched or
  // the connector destroyed in between.
  const bool traced = category->is_enabled();
  if (traced) {
    base::trace_event::TracedDictionary args;
    args.Add("mojo_interface_tag", interface_name_);
    if (TRACE_EVENT_CATEGORY_ENABLED("toplevel.flow,mojom.flow"))
      args.Add("flow_in", static_cast<int64_t>(message.GetTraceId()));
    base::trace_event::EmitTraceEvent(
        category, base::trace_event::TraceEventPhase::kBegin,
        "Connector::DispatchMessage", std::move(args));
  }

  if (connection_group_)
    message.set_receiver_connection_group(&connection_group_);
  // With no receiver set the message counts as refused, which ends in HandleError below.
  const bool accepted =
      incoming_receiver_ && incoming_receiver_->Accept(&message);

  bool result = accepted;
  if (!weak_self) {
    // Destroyed by the receiver: none of its fields may be touched.
    record.reset();
  } else {
    is_dispatching_ = false;
    record.reset();
    if (!accepted) {
      HandleError(true, false);
      result = false;
    }
  }
  if (traced) {
    base::trace_event::EmitTraceEvent(category,
                                      base::trace_event::TraceEventPhase::kEnd,
                                      "Connector::DispatchMessage");
  }
  return result;
}

bool Connector::Accept(Message* message) {
  if (error_.load())
    return false;
  std::optional<base::AutoLock> hold;
  if (send_lock_)
    hold.emplace(*send_lock_);
  if (!message_pipe_ || drop_writes_)
    return true;
  // The tracker needs task_runner_, so none is made before StartReceiving; until one exists
  // PrefersSerialized answers false.
  if (!message->is_serialized() && !peer_remoteness_tracker_ && task_runner_) {
    peer_remoteness_tracker_ = std::make_unique<HandleSignalTracker>(
        message_pipe_, MOJO_HANDLE_SIGNAL_PEER_REMOTE, task_runner_);
  }
  const MojoResult result = MojoWriteMessage(
      message_pipe_, message->TakeMojoMessage(), &kDefaultOptions);
  switch (result) {
    case MOJO_RESULT_OK:
      return true;
    // Returning true leaves the report of the closure to the reading side, which makes it after
    // the remaining messages are read.
    case MOJO_RESULT_FAILED_PRECONDITION:
      // The peer is gone; what it sent before stays readable.
      drop_writes_ = true;
      return true;
    case MOJO_RESULT_BUSY:
      CHECK(false) << "an attached handle is this pipe or in use elsewhere";
      return false;
    // The refusal concerns this message alone: error_ stays clear and later writes are still
    // tried.
    default:
      return false;
  }
}

bool Connector::PrefersSerialized() {
  return peer_remoteness_tracker_ &&
         (peer_remoteness_tracker_->last_known_state().satisfied_signals &
          MOJO_HANDLE_SIGNAL_PEER_REMOTE);
}

// Runs the error handler now or arranges for it to run later. Either flag swaps the pipe for one
// whose peer is closed; force_async_handler also puts the handler off. Once error_ is set or the
// pipe is gone, further calls do nothing, which keeps the handler to a single run.
void Connector::HandleError(bool force_pipe_reset, bool force_async_handler) {
  if (error_.load() || !message_pipe_)
    return;
  // The handler must not run while paused; ResumeIncoming will watch the replaced pipe and so
  // bring the error out.
  if (paused_)
    force_async_handler = true;
  CancelWait();
  if (force_pipe_reset || force_async_handler) {
    // A pipe whose peer is closed stands in, so a later watch reports the
    // error on its own task.
    MojoHandle dummy_peer = 0;
    {
      std::optional<base::AutoLock> hold;
      if (send_lock_)
        hold.emplace(*send_lock_);
      MojoClose(message_pipe_);
      message_pipe_ = 0;
      CHECK_EQ(MojoCreateMessagePipe(nullptr, &message_pipe_, &dummy_peer),
               MOJO_RESULT_OK);
    }
    MojoClose(dummy_peer);
  }
  if (force_async_handler) {
    // Watching the dead pipe yields FAILED_PRECONDITION, and OnPipeReady then calls back here with
    // both flags false, which runs the handler.
    if (!paused_)
      WaitToReadMore();
    return;
  }
  error_.exchange(true);
  // Moved to a local because the handler may destroy the connector; no member is touched after it
  // runs.
  base::OnceClosure handler = std::move(error_handler_);
  if (handler)
    std::move(handler).Run();
}

void Connector::CancelWait() {
  receiving_ = false;
  peer_remoteness_tracker_.reset();
  watcher_.reset();
  sync_watcher_.reset();
}

void Connector::PauseIncoming() {
  if (paused_)
    return;
  // Unread messages stay in the pipe, and dispatch tasks already posted return early from
  // ReadAvailableMessages.
  paused_ = true;
  CancelWait();
}

void Connector::ResumeIncoming() {
  if (!paused_)
    return;
  paused_ = false;
  WaitToReadMore();
}

bool Connector::WaitForIncomingMessage() {
  if (error_.load())
    return false;
  // Lifts a pause for good, not just for the length of this wait.
  ResumeIncoming();
  MojoResult result = Wait(message_pipe_, MOJO_HANDLE_SIGNAL_READABLE,
                           MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED);
  if (result != MOJO_RESULT_OK) {
    // Callers of this wait expect the handler to run inside it.
    HandleError(result != MOJO_RESULT_FAILED_PRECONDITION, false);
    return false;
  }
  MojoMessageHandle message = 0;
  result = MojoReadMessage(message_pipe_, &kDefaultOptions, &message);
  if (result != MOJO_RESULT_OK) {
    HandleError(result != MOJO_RESULT_FAILED_PRECONDITION, false);
    if (message)
      MojoDestroyMessage(message);
    return false;
  }
  return DispatchMessage(message);
}

void Connector::RaiseError() {
  HandleError(true, true);
}

void Connector::CloseMessagePipe() {
  CancelWait();
  MojoHandle pipe = 0;
  {
    std::optional<base::AutoLock> hold;
    if (send_lock_)
      hold.emplace(*send_lock_);
    // Cleared under the lock, so an Accept on another thread finds either the open pipe or zero
    // and then drops its message. The handle is closed after the lock is released.
    pipe = std::exchange(message_pipe_, 0);
    weak_factory_.InvalidateWeakRefs();
    sync_watch_callback_depth_ = 0;
  }
  if (pipe)
    MojoClose(pipe);
}

void Connector::SetConnectionGroup(ConnectionGroupRef group) {
  // The old group becomes the new group's parent, so a strong old reference stays counted while
  // the new group lives. Moving preserves the reference's type, where a copy would turn strong.
  if (connection_group_)
    group.SetParentGroup(std::move(connection_group_));
  connection_group_ = std::move(group);
}

}  // namespace mojo
