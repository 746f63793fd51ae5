/*
 * Sends an interface's messages through the endpoint controller and routes incoming ones to the
 * stub, the control handler or a waiting responder. An asynchronous request leaves its responder
 * in `pending_replies_` under a fresh id; a sync call waits in place on a record in
 * `sync_replies_`. Incoming messages pass the receive chain into DispatchValidated, which chooses
 * by flags and ordinal. Stubs, responders and disconnect handlers may destroy the client, so code
 * that follows them uses locals or tests a weak reference first. `pending_replies_` has a lock
 * because ForgetPendingReply may run on another sequence.
 */
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/trace_event/trace_event.h"
#include "mojo/public/cpp/bindings/associated_group_controller.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"

namespace mojo {
namespace {

// Makes a sync send wait with SyncWatchExclusive instead of SyncWatch.
constexpr uint32_t kMessageNoInterrupt = 8;

// The reply obligation of one request, handed to the stub. Destroyed
// without having replied, it breaks the pipe: the caller would otherwise
// wait forever.
class ResponderThunk : public MessageReceiverWithStatus {
 public:
  ResponderThunk(base::WeakRef<InterfaceEndpointClient> client,
                 base::SharedRef<base::SequenceTaskRunner> task_runner,
                 ConnectionGroupRef group)
      : client_(std::move(client)),
        task_runner_(std::move(task_runner)),
        group_(std::move(group)) {}
  ResponderThunk(const ResponderThunk&) = delete;
  ResponderThunk& operator=(const ResponderThunk&) = delete;

  ~ResponderThunk() override {
    if (accept_invoked_)
      return;
    if (task_runner_->RunsTasksInCurrentSequence()) {
      if (client_)
        client_->RaiseEndpointError();
      return;
    }
    // Off the client's sequence, both the test of the weak reference and the call are posted,
    // since the reference may be tested only where the client lives.
    task_runner_->PostTask(
        base::Location("~ResponderThunk", __FILE__, __LINE__),
        base::BindOnce(
            [](base::WeakRef<InterfaceEndpointClient> client) {
              if (client)
                client->RaiseEndpointError();
            },
            client_));
  }

  bool PrefersSerialized() override {
    return client_ && client_->PrefersSerialized();
  }

  bool Accept(Message* message) override {
    // Set even if the client is gone: the stub has answered, so the destructor has no unmet
    // obligation to report.
    accept_invoked_ = true;
    if (!client_)
      return false;
    return client_->Accept(message);
  }

  bool IsConnected() override {
    return client_ && !client_->HasEncounteredError();
  }

  void IsConnectedAsync(base::OnceCallback<void(bool)> callback) override {
    // Shared by both paths, so the weak reference is tested on the client's sequence either way.
    // The callback runs there too, possibly before IsConnectedAsync returns.
    auto answer = [](base::WeakRef<InterfaceEndpointClient> client,
                     base::OnceCallback<void(bool)> callback) {
      std::move(callback).Run(client && !client->HasEncounteredError());
    };
    if (task_runner_->RunsTasksInCurrentSequence()) {
      answer(client_, std::move(callback));
      return;
    }
    task_runner_->PostTask(
        base::Location("IsConnectedAsync", __FILE__, __LINE__),
        base::BindOnce(answer, client_, std::move(callback)));
  }

 private:
  base::WeakRef<InterfaceEndpointClient> client_;
  bool accept_invoked_ = false;
  base::SharedRef<base::SequenceTaskRunner> task_runner_;
  // Held but never read: while it lives, the idle tracking group has a reference and does not
  // count as idle. Empty for control requests.
  ConnectionGroupRef group_;
};

// Looked up once per thread.
base::HistogramBase* LatencyHistogram() {
  thread_local base::HistogramBase* histogram = base::Histogram::FactoryGet(
      "Mojo.EndToEndLatencyUs.Default", 1, 1000000, 100, 1);
  return histogram;
}

}  // namespace

// `incoming_thunk_` is declared ahead of `receive_chain_`, so it is already constructed when the
// chain receives its address. The receiver, the ordinals and the interface name are kept by
// pointer and must outlive the client.
InterfaceEndpointClient::InterfaceEndpointClient(
    ScopedInterfaceEndpointHandle handle,
    MessageReceiverWithResponderStatus* incoming_receiver,
    std::unique_ptr<MessageSink> payload_validator,
    std::span<const uint32_t> sync_method_ordinals,
    base::SharedRef<base::SequenceTaskRunner> task_runner,
    uint32_t interface_version,
    const char* interface_name,
    MethodInfoFunction method_info,
    MethodNameFunction method_name)
    : sync_method_ordinals_(sync_method_ordinals),
      handle_(std::move(handle)),
      incoming_receiver_(incoming_receiver),
      receive_chain_(
          std::make_unique<ReceiveChain>(std::move(payload_validator),
                                         &incoming_thunk_)),
      task_runner_(std::move(task_runner)),
      control_handler_(this, interface_version),
      interface_name_(interface_name),
      method_info_(method_info),
      method_name_(method_name) {
  CHECK(handle_.IsValid());
  // Construction may happen on another sequence than use; after detaching, the first check binds
  // the checker to the sequence it runs on.
  sequence_checker_.Detach();
  EnsureController();
}

InterfaceEndpointClient::~InterfaceEndpointClient() {
  CheckSequence();
  // TakeHandle nulls `controller_` when it detaches, so a client that gave its handle away is not
  // detached twice.
  if (controller_)
    handle_.group_controller()->DetachClient(handle_);
  // Done before the responders are destroyed, so that nothing they trigger can reach this
  // half-destroyed client through a weak reference.
  weak_factory_.InvalidateWeakRefs();
  // The members go in this order: the control proxy runs a pending flush,
  // the handlers are dropped unrun, the replies' responders are destroyed
  // unrun, and the handle closes without a reason.
  control_proxy_.OnConnectionError();
  disconnect_handler_ = base::OnceClosure();
  disconnect_with_reason_handler_ = DisconnectWithReasonCallback();
  sync_replies_.clear();
  std::map<uint64_t, PendingReply> pending;
  {
    base::AutoLock lock(reply_lock_);
    // Swapped out and destroyed outside the lock: a responder's destructor may run other code, and
    // a call back into ForgetPendingReply would deadlock on the held lock.
    pending.swap(pending_replies_);
  }
  pending.clear();
  receive_chain_.reset();
  handle_.reset();
  idle_tracking_group_.reset();
  idle_timer_.reset();
}

void InterfaceEndpointClient::CheckSequence() {
  CHECK(sequence_checker_.IsCalledOnValidSequence())
      << "an endpoint of " << (interface_name_ ? interface_name_ : "?")
      << " used off its sequence";
}

// Attaches on the first call and does nothing while attached. Sync wakeups are requested only for
// an interface with sync methods, and only when already on the endpoint's sequence.
void InterfaceEndpointClient::EnsureController() {
  if (controller_)
    return;
  controller_ =
      handle_.group_controller()->AttachClient(handle_, this, task_runner_);
  if (!sync_method_ordinals_.empty() &&
      task_runner_->RunsTasksInCurrentSequence()) {
    controller_->AllowSyncWakeups();
  }
}

bool InterfaceEndpointClient::PrefersSerialized() {
  AssociatedGroupController* controller = handle_.group_controller();
  return controller && controller->PrefersSerialized();
}

bool InterfaceEndpointClient::Accept(Message* message) {
  return SendWithoutReply(message);
}

bool InterfaceEndpointClient::SendControl(Message* message) {
  return SendWithoutReply(message);
}

bool InterfaceEndpointClient::AcceptWithReply(
    Message* message,
    std::unique_ptr<MessageSink> responder) {
  return SendWithReply(message, std::move(responder));
}

bool InterfaceEndpointClient::SendControlWithReply(
    Message* message,
    std::unique_ptr<MessageSink> responder) {
  return SendWithReply(message, std::move(responder));
}

void InterfaceEndpointClient::NotifyCarriedEndpointsClosed(
    const Message& message) {
  // Interface ids are part of the header from version 2 on. Each listed endpoint is reported
  // closed, or its local end would wait for a peer that never gets the other end.
  AssociatedGroupController* controller = handle_.group_controller();
  if (!controller || message.version() < 2)
    return;
  const uint32_t count = message.payload_num_interface_ids();
  const uint32_t* ids = message.payload_interface_ids();
  for (uint32_t i = 0; i < count; ++i)
    controller->NotifyLocalEndpointOfPeerClosure(ids[i]);
}

bool InterfaceEndpointClient::SendWithoutReply(Message* message) {
  CheckSequence();
  // Also after an error, so that carried endpoints join the group.
  message->SerializeHandles(handle_.group_controller());
  if (encountered_error_) {
    NotifyCarriedEndpointsClosed(*message);
    return false;
  }
  EnsureController();
  if (!controller_->SendMessage(message)) {
    NotifyCarriedEndpointsClosed(*message);
    return false;
  }
  return true;
}

// True means only that the message went out: a sync wait can end without a reply, and the
// responder is then destroyed unrun, as it is when this returns false.
bool InterfaceEndpointClient::SendWithReply(
    Message* message,
    std::unique_ptr<MessageSink> responder) {
  CheckSequence();
  message->SerializeHandles(handle_.group_controller());
  if (encountered_error_) {
    NotifyCarriedEndpointsClosed(*message);
    return false;
  }
  EnsureController();

  uint64_t request_id = next_request_id_;
  // Zero is never used as an id. After id 2^64 - 1 the counter wraps to 0, so the next request
  // gets 1 and the counter moves on to 2.
  if (request_id == 0)
    request_id = 1;
  next_request_id_ = request_id + 1;
  message->set_request_id(request_id);

  // Copied before the send, so nothing is read from the message once the router has accepted it.
  const uint32_t ordinal = message->name();
  const bool is_sync = message->has_flag(kMessageIsSync);
  const bool exclusive = message->has_flag(kMessageNoInterrupt);
  if (!controller_->SendMessage(message)) {
    NotifyCarriedEndpointsClosed(*message);
    return false;
  }

  if (!is_sync) {
    // An id still taken keeps its first responder; the new one is dropped
    // when this returns, after the lock is released.
    base::AutoLock lock(reply_lock_);
    auto [it, inserted] = pending_replies_.try_emplace(
        request_id, PendingReply{ordinal, nullptr});
    if (inserted)
      it->second.responder = std::move(responder);
    return true;
  }

  bool received = false;
  // The record points at `received` in this stack frame and must not outlive the call: it is
  // erased below, or destroyed together with the client.
  sync_replies_[request_id] = std::make_unique<SyncReplyRecord>(
      SyncReplyRecord{ordinal, Message(), &received});
  base::WeakRef<InterfaceEndpointClient> self(weak_factory_);
  // The exclusive watch waits by request id, the other one until `received` turns true. Either may
  // end without a reply.
  if (exclusive)
    controller_->SyncWatchExclusive(request_id);
  else
    controller_->SyncWatch(received);
  // The client was destroyed during the wait, and `sync_replies_` with it, so no member may be
  // touched.
  if (!self)
    return true;
  // Looked up afresh because the map can change during the wait. The record leaves the map before
  // the responder runs, since the responder may destroy this client.
  auto it = sync_replies_.find(request_id);
  if (it != sync_replies_.end()) {
    std::unique_ptr<SyncReplyRecord> record = std::move(it->second);
    sync_replies_.erase(it);
    if (received)
      responder->Accept(&record->reply);
  }
  return true;
}

bool InterfaceEndpointClient::DeliverIncoming(Message* message) {
  CheckSequence();
  // Dispatch may destroy this client.
  const char* const interface_name = interface_name_;
  const uint32_t ordinal = message->name();
  // The chain ends in DispatchValidated by way of `incoming_thunk_`, so false can come from a
  // check along the chain or from the dispatch itself.
  if (receive_chain_->Accept(message))
    return true;
  LOG(ERROR) << "Message " << ordinal << " rejected by interface "
             << (interface_name ? interface_name : "");
  return false;
}

void InterfaceEndpointClient::RecordLatency(const Message& message) {
  // Creation times are read only from version 3 headers on; without a stamp or a high-resolution
  // clock the difference would mean nothing.
  if (message.version() < 3 || message.creation_time_us() <= 0 ||
      !base::TimeTicks::IsHighResolution()) {
    return;
  }
  const int64_t now = base::TimeTicks::Now().since_origin().InMicroseconds();
  const base::TimeDelta latency =
      base::TimeDelta::FromMicroseconds(now) -
      base::TimeDelta::FromMicroseconds(message.creation_time_us());
  // Limited to the int32_t range: 3,000,000,000 microseconds (50 minutes) is recorded as
  // 2,147,483,647. A stamp later than `now` gives a negative latency, which is bounded the same
  // way.
  const int64_t clamped =
      std::min<int64_t>(std::max<int64_t>(latency.InMicroseconds(),
                                          std::numeric_limits<int32_t>::min()),
                        std::numeric_limits<int32_t>::max());
  LatencyHistogram()->AddTimeMicrosecondsIfHighResolution(
      base::TimeDelta::FromMicroseconds(clamped));
}

bool InterfaceEndpointClient::DispatchValidated(Message* message) {
  auto* category = TRACE_EVENT_CATEGORY("toplevel,mojom");
  if (category->is_enabled()) {
    base::trace_event::TracedDictionary args;
    args.Add("interface", interface_name_);
    if (TRACE_EVENT_CATEGORY_ENABLED("toplevel.flow,mojom.flow"))
      args.Add("flow_in", static_cast<int64_t>(message->GetTraceId()));
    base::trace_event::EmitTraceEvent(
        category, base::trace_event::TraceEventPhase::kInstant,
        method_name_ ? method_name_(*message) : "mojo::Message",
        std::move(args));
  }
  RecordLatency(*message);
  // Sync messages get no annotation. The last argument tells replies (1) from requests (0).
  if (!message->has_flag(kMessageIsSync) && method_info_) {
    base::sequence_manager::TaskContextHook::Run(
        interface_name_, method_info_(*message),
        message->has_flag(kMessageIsResponse) ? 1 : 0);
  }

  // Comes after tracing and latency, so messages dropped after a disconnect are still traced and
  // measured.
  if (encountered_error_)
    return false;
  base::WeakRef<InterfaceEndpointClient> self(weak_factory_);
  bool result = false;

  if (message->has_flag(kMessageExpectsResponse)) {
    // Control requests return at once: they are not acknowledged, do not touch the idle timer, and
    // their responder holds no group reference.
    if (IsControlMessage(message)) {
      return control_handler_.AcceptWithReply(
          message, std::make_unique<ResponderThunk>(self, task_runner_,
                                                    ConnectionGroupRef()));
    }
    // The group is not idle while a reply is owed.
    ConnectionGroupRef group;
    if (idle_tracking_group_)
      group = idle_tracking_group_;
    // The thunk takes over the reference, so the group stays busy until the stub lets go of its
    // responder, which can be long after this call returns. Without a receiver the request is
    // refused.
    result = incoming_receiver_ &&
             incoming_receiver_->AcceptWithReply(
                 message, std::make_unique<ResponderThunk>(self, task_runner_,
                                                           std::move(group)));
  } else if (message->has_flag(kMessageIsResponse)) {
    const uint64_t request_id = message->request_id();
    if (message->has_flag(kMessageIsSync)) {
      // The record belongs to the SendWithReply call that is waiting. An unknown id or another
      // ordinal is refused and leaves the record alone; otherwise the reply is moved in before the
      // flag that ends the wait is set.
      auto it = sync_replies_.find(request_id);
      if (it == sync_replies_.end() || it->second->ordinal != message->name())
        return false;
      it->second->reply = std::move(*message);
      *it->second->received = true;
      return true;
    }
    // The entry is taken out under the lock but run outside it, because a responder may send a new
    // request, which takes the same lock. A reply with the wrong ordinal still uses up the entry,
    // and its responder is destroyed unrun.
    PendingReply pending;
    {
      base::AutoLock lock(reply_lock_);
      auto it = pending_replies_.find(request_id);
      if (it == pending_replies_.end())
        return false;
      pending = std::move(it->second);
      pending_replies_.erase(it);
    }
    if (pending.ordinal != message->name())
      return false;
    return pending.responder->Accept(message);
  } else {
    if (IsControlMessage(message))
      return control_handler_.Accept(message);
    result = incoming_receiver_ && incoming_receiver_->Accept(message);
  }

  // `self` is tested ahead of the group because the receiver may have destroyed this client. A
  // request that expects a reply does not start the timer here: its responder holds the group,
  // whose callback calls MaybeStartIdleTimer.
  if (result && self && idle_tracking_group_) {
    control_proxy_.SendMessageAck();
    if (!message->has_flag(kMessageExpectsResponse))
      MaybeStartIdleTimer();
  }
  return result;
}

void InterfaceEndpointClient::OnEndpointError(
    const std::optional<DisconnectReason>& reason) {
  auto* category = TRACE_EVENT_CATEGORY("toplevel");
  if (category->is_enabled()) {
    base::trace_event::TracedDictionary args;
    args.Add("interface", interface_name_);
    base::trace_event::EmitTraceEvent(
        category, base::trace_event::TraceEventPhase::kInstant,
        "Closed mojo endpoint", std::move(args));
  }
  CheckSequence();
  // Keeps the disconnect notification to one. The flag is set before the handlers run, so anything
  // they send on this client already fails.
  if (encountered_error_)
    return;
  encountered_error_ = true;
  std::map<uint64_t, PendingReply> dropped;
  {
    base::AutoLock lock(reply_lock_);
    dropped.swap(pending_replies_);
  }
  control_proxy_.OnConnectionError();
  if (disconnect_handler_) {
    // The member is emptied before the handler runs, as the handler may destroy this client; from
    // here on only locals are used.
    std::exchange(disconnect_handler_, base::OnceClosure()).Run();
  } else if (disconnect_with_reason_handler_) {
    auto handler = std::exchange(disconnect_with_reason_handler_,
                                 DisconnectWithReasonCallback());
    // A disconnect without a reason is reported as code 0 with an empty description.
    if (reason)
      std::move(handler).Run(reason->custom_reason, reason->description);
    else
      std::move(handler).Run(0, std::string());
  }
  // `dropped` goes last: a responder may own this client.
}

void InterfaceEndpointClient::ForgetPendingReply(uint64_t request_id) {
  // Declared outside the locked block so that the responder is destroyed after the lock is
  // released. An id that was already answered or never stored is ignored.
  std::unique_ptr<MessageSink> responder;
  {
    base::AutoLock lock(reply_lock_);
    auto it = pending_replies_.find(request_id);
    if (it == pending_replies_.end())
      return;
    responder = std::move(it->second.responder);
    pending_replies_.erase(it);
  }
}

void InterfaceEndpointClient::RaiseEndpointError() {
  // Does nothing when the handle has no group controller.
  if (AssociatedGroupController* controller = handle_.group_controller())
    controller->RaiseError();
}

ScopedInterfaceEndpointHandle InterfaceEndpointClient::TakeHandle() {
  CheckSequence();
  if (!handle_.IsValid())
    return ScopedInterfaceEndpointHandle();
  // Detaching needs `handle_`, so it happens before the handle is moved out.
  if (controller_) {
    controller_ = nullptr;
    handle_.group_controller()->DetachClient(handle_);
  }
  return std::move(handle_);
}

// The client object lives on without an endpoint, and neither disconnect handler is called here.
void InterfaceEndpointClient::CloseWithDisconnectReason(
    uint32_t custom_reason,
    const std::string& description) {
  TakeHandle().ResetWithReason(custom_reason, description);
}

void InterfaceEndpointClient::SetMessageFilter(
    std::unique_ptr<MessageFilter> filter) {
  receive_chain_->SetFilter(std::move(filter));
}

// Has to be set before the peer asks for idle tracking: OnEnableIdleTracking creates the group
// only if it finds a callback.
void InterfaceEndpointClient::SetIdleTrackingCallback(
    IdleTrackingCallback callback) {
  idle_tracking_callback_ = std::move(callback);
}

// A handler set after OnEndpointError has run is not called, since that method returns early from
// then on.
void InterfaceEndpointClient::SetDisconnectHandler(base::OnceClosure handler) {
  disconnect_with_reason_handler_ = DisconnectWithReasonCallback();
  disconnect_handler_ = std::move(handler);
}

void InterfaceEndpointClient::SetDisconnectWithReasonHandler(
    DisconnectWithReasonCallback handler) {
  disconnect_handler_ = base::OnceClosure();
  disconnect_with_reason_handler_ = std::move(handler);
}

// The callback is used up by the first request, so a later one keeps the group and changes only
// the timeout. With no callback the timeout is stored but has no effect, because
// MaybeStartIdleTimer needs a group as well.
bool InterfaceEndpointClient::OnEnableIdleTracking(base::TimeDelta timeout) {
  if (idle_tracking_callback_) {
    idle_tracking_group_ = ConnectionGroup::Create(
        base::BindRepeating(
            [](base::WeakRef<InterfaceEndpointClient> client) {
              if (client)
                client->MaybeStartIdleTimer();
            },
            base::WeakRef<InterfaceEndpointClient>(weak_factory_)),
        task_runner_);
    std::move(idle_tracking_callback_).Run(idle_tracking_group_.WeakCopy());
  }
  idle_timeout_ = timeout;
  return true;
}

// Each call replaces the timer and so restarts the countdown: with a timeout of 5 s, one-way
// messages at 0 s and 3 s lead to a notice at 8 s. If the group is in use, a running timer is
// cancelled.
void InterfaceEndpointClient::MaybeStartIdleTimer() {
  if (idle_tracking_group_ && idle_tracking_group_.HasZeroRefs() &&
      idle_timeout_) {
    idle_timer_ = std::make_unique<base::OneShotTimer>();
    idle_timer_->Start(
        base::Location("MaybeStartIdleTimer", __FILE__, __LINE__),
        *idle_timeout_,
        base::BindOnce(
            [](base::WeakRef<InterfaceEndpointClient> client) {
              if (client)
                client->MaybeSendIdleNotice();
            },
            base::WeakRef<InterfaceEndpointClient>(weak_factory_)));
  } else {
    idle_timer_.reset();
  }
}

// Checked again because a request may have taken a group reference after the timer started, and
// dispatching it does not stop the timer.
void InterfaceEndpointClient::MaybeSendIdleNotice() {
  if (idle_tracking_group_ && idle_tracking_group_.HasZeroRefs())
    control_proxy_.SendIdleNotice();
}

}  // namespace mojo
