/*
 * Runs many interface endpoints over one message pipe. The connector hands incoming messages
 * through the dispatcher to Accept, which either delivers them at once through TryDispatchMessage
 * or appends them to one ordered queue that ProcessTasks drains on the sequence of the endpoint
 * concerned. Sync messages are also indexed by interface id, so that an endpoint blocked in a sync
 * wait can take its own messages ahead of the queue. Endpoints, queue and flags are shared under
 * one lock, which is released around calls into clients; whatever was looked up before such a call
 * must be looked up again or kept by reference.
 */
#include "mojo/public/cpp/bindings/multiplex_router.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/sequence_sync_event_watcher.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/system/simple_watcher.h"

namespace mojo {

// Holds the router's lock for a scope. The lock exists only in the kMultiInterface configuration;
// in the others both calls do nothing, so the same code serves routers that are used on one
// sequence.
class MultiplexRouter::MaybeAutoLock {
 public:
  explicit MaybeAutoLock(MultiplexRouter* router) : router_(router) {
    router_->AcquireLock();
  }
  ~MaybeAutoLock() { router_->ReleaseLock(); }
  MaybeAutoLock(const MaybeAutoLock&) = delete;
  MaybeAutoLock& operator=(const MaybeAutoLock&) = delete;

 private:
  MultiplexRouter* const router_;
};

// The reverse of MaybeAutoLock: the caller must hold the lock, which is given up for the scope and
// taken again at its end. Needed around calls that can come back into the router, such as the
// control handler reaching OnPeerEndpointClosed, which locks by itself. Other threads may change
// endpoints and tasks meanwhile.
class MultiplexRouter::MaybeAutoUnlock {
 public:
  explicit MaybeAutoUnlock(MultiplexRouter* router) : router_(router) {
    router_->ReleaseLock();
  }
  ~MaybeAutoUnlock() { router_->AcquireLock(); }
  MaybeAutoUnlock(const MaybeAutoUnlock&) = delete;
  MaybeAutoUnlock& operator=(const MaybeAutoUnlock&) = delete;

 private:
  MultiplexRouter* const router_;
};

// One interface id the router knows. Its flags are guarded by the
// router's lock.
class MultiplexRouter::RouterEndpoint
    : public base::ThreadSafeRefCounted<RouterEndpoint>,
      public EndpointController {
 public:
  RouterEndpoint(MultiplexRouter* router, InterfaceId id)
      : router_(router), id_(id) {}
  RouterEndpoint(const RouterEndpoint&) = delete;
  RouterEndpoint& operator=(const RouterEndpoint&) = delete;

  InterfaceId id() const { return id_; }

  // EndpointController.
  bool SendMessage(Message* message) override {
    // All endpoints share one pipe, so the id is what lets the peer's router find the endpoint
    // this message is for.
    message->set_interface_id(id_);
    return router_->connector_->Accept(message);
  }

  void AllowSyncWakeups() override {
    EnsureSyncWatcher();
    sync_watcher_->AllowWakeups();
  }

  bool SyncWatch(const bool& should_stop) override {
    // Comes before the lock below because it takes the lock itself.
    EnsureSyncWatcher();
    {
      MaybeAutoLock lock(router_);
      // No further message will arrive to wake the wait. The signal makes OnSyncEventSignalled
      // run, which drops the watcher once nothing is left to deliver.
      if (peer_closed)
        SignalSyncEvent();
    }
    // The watcher may go during the wait; the wait then ends.
    return sync_watcher_->SyncWatch(&should_stop);
  }

  bool SyncWatchExclusive(uint64_t request_id) override {
    return router_->SyncWatchExclusive(id_, request_id);
  }

  void AddExternalReplyWaiter(uint64_t request_id) override {
    MaybeAutoLock lock(router_);
    // Accept looks here when the queue is not empty: a sync reply with a listed id may overtake
    // what is queued.
    awaited_request_ids.insert(request_id);
  }

  // Under the lock.
  void SignalSyncEvent() {
    if (sync_event_signalled_)
      return;
    // The mark is set even when there is no watcher yet. EnsureSyncWatcher reads it later, so a
    // signal given too early is not lost.
    sync_event_signalled_ = true;
    if (sync_watcher_)
      sync_watcher_->SignalEvent();
  }
  void ResetSyncEvent() {
    if (!sync_event_signalled_)
      return;
    sync_event_signalled_ = false;
    if (sync_watcher_)
      sync_watcher_->ResetEvent();
  }
  void ResetSyncWatcher() { sync_watcher_.reset(); }

  bool closed = false;
  bool peer_closed = false;
  // Set once a local handle exists for the id. CreateLocalEndpointHandle and Accept use it to
  // refuse an id that is named a second time.
  bool handle_created = false;
  std::optional<DisconnectReason> disconnect_reason;
  base::SharedRef<base::SequenceTaskRunner> task_runner;
  // Not owned. Set by AttachClient and cleared by DetachClient; while it is null, messages for the
  // endpoint wait in the queue.
  InterfaceEndpointClient* client = nullptr;
  std::set<uint64_t> awaited_request_ids;

 private:
  friend class base::ThreadSafeRefCounted<RouterEndpoint>;
  ~RouterEndpoint() override = default;

  void EnsureSyncWatcher() {
    if (sync_watcher_)
      return;
    MaybeAutoLock lock(router_);
    // The unretained pointer holds because the endpoint owns the watcher, and the callback takes
    // its own references before it does anything else.
    sync_watcher_ =
        std::make_unique<SequenceSyncEventWatcher>(base::BindRepeating(
            &RouterEndpoint::OnSyncEventSignalled, base::Unretained(this)));
    if (sync_event_signalled_ || peer_closed)
      sync_watcher_->SignalEvent();
  }

  void OnSyncEventSignalled() {
    // A handler run below may drop the last outside reference to the router or the endpoint. Both
    // references are declared before the lock, so they are released after it and the lock is not
    // destroyed while held.
    base::SharedRef<MultiplexRouter> keep_router(router_);
    base::SharedRef<RouterEndpoint> keep_self(this);
    MaybeAutoLock lock(router_);
    if (router_->DispatchFirstSyncMessage(id_)) {
      // The hub runs a handler once per signal, and a set mark makes
      // signalling do nothing: without a new signal the next queued sync
      // message (a reply, say) would never be delivered. While paused the
      // mark is cleared instead, so that resuming signals anew.
      if (router_->paused_)
        ResetSyncEvent();
      else if (sync_watcher_)
        sync_watcher_->SignalEvent();
      return;
    }
    ResetSyncEvent();
    // Nothing more can come: a running sync watch may end.
    if (peer_closed)
      sync_watcher_.reset();
  }

  MultiplexRouter* const router_;
  const InterfaceId id_;
  bool sync_event_signalled_ = false;
  std::unique_ptr<SequenceSyncEventWatcher> sync_watcher_;
};

// A received message waiting in the task queue. Dropped undelivered, it
// closes the endpoints it carried, which nobody will own.
class MultiplexRouter::QueuedMessage {
 public:
  QueuedMessage(MultiplexRouter* router, Message message)
      : router_(router), message_(std::move(message)) {}
  QueuedMessage(const QueuedMessage&) = delete;
  QueuedMessage& operator=(const QueuedMessage&) = delete;
  ~QueuedMessage() {
    // Must run under the lock, since CloseEndpointsOfMessage releases and retakes it. A message
    // that was taken out is null and needs nothing; during destruction the endpoint table is going
    // away as well.
    if (!message_.IsNull() && !router_->being_destructed_)
      router_->CloseEndpointsOfMessage(&message_);
  }

  Message& message() { return message_; }
  Message Take() { return std::move(message_); }

 private:
  MultiplexRouter* const router_;
  Message message_;
};

struct MultiplexRouter::RouterTask {
  enum Kind : uint32_t { kMessageTask = 0, kNotifyErrorTask = 1 };

  static std::unique_ptr<RouterTask> NotifyError(
      base::SharedRef<RouterEndpoint> endpoint) {
    auto task = std::make_unique<RouterTask>();
    task->kind = kNotifyErrorTask;
    task->endpoint = std::move(endpoint);
    return task;
  }
  static std::unique_ptr<RouterTask> ForMessage(MultiplexRouter* router,
                                                Message message) {
    auto task = std::make_unique<RouterTask>();
    task->kind = kMessageTask;
    task->message.emplace(router, std::move(message));
    return task;
  }

  Kind kind = kMessageTask;
  // Constructed in place with emplace, because a QueuedMessage can be neither copied nor moved.
  std::optional<QueuedMessage> message;
  base::SharedRef<RouterEndpoint> endpoint;

  bool IsSyncMessage() {
    // A task whose message was already taken by DispatchFirstSyncMessage does not count as sync.
    // Its entry has left the per-id list, so ProcessTasks must not look for it there.
    return kind == kMessageTask && !message->message().IsNull() &&
           message->message().has_flag(kMessageIsSync);
  }
};

// static
base::SharedRef<MultiplexRouter> MultiplexRouter::Create(
    MojoHandle pipe,
    Config config,
    bool set_interface_id_namespace_bit,
    base::SharedRef<base::SequenceTaskRunner> runner,
    const char* primary_interface_name) {
  return base::SharedRef<MultiplexRouter>(
      new MultiplexRouter(pipe, config, set_interface_id_namespace_bit,
                          std::move(runner), primary_interface_name));
}

// static
base::SharedRef<MultiplexRouter> MultiplexRouter::CreateAndStart(
    MojoHandle pipe,
    Config config,
    bool set_interface_id_namespace_bit,
    base::SharedRef<base::SequenceTaskRunner> runner,
    const char* primary_interface_name) {
  base::SharedRef<MultiplexRouter> router =
      Create(pipe, config, set_interface_id_namespace_bit, std::move(runner),
             primary_interface_name);
  router->Start();
  return router;
}

MultiplexRouter::MultiplexRouter(
    MojoHandle pipe,
    Config config,
    bool set_interface_id_namespace_bit,
    base::SharedRef<base::SequenceTaskRunner> runner,
    const char* primary_interface_name)
    : AssociatedGroupController(std::move(runner)),
      config_(config),
      set_interface_id_namespace_bit_(set_interface_id_namespace_bit),
      dispatcher_(nullptr, this),
      connector_(std::make_unique<Connector>(
          pipe,
          config == Config::kMultiInterface
              ? Connector::SendMode::kMultiThreadedSend
              : Connector::SendMode::kSingleThreadedSend,
          primary_interface_name)),
      control_message_handler_(this),
      control_message_proxy_(connector_.get()) {
  connector_->SetIncomingReceiver(&dispatcher_);
  // Without this the optional stays empty, and AcquireLock and ReleaseLock have no effect.
  if (config == Config::kMultiInterface)
    lock_.emplace();
  if (primary_interface_name) {
    control_message_handler_.SetDescription(
        std::string(primary_interface_name) +
        " [primary] PipeControlMessageHandler");
  }
}

MultiplexRouter::~MultiplexRouter() {
  {
    MaybeAutoLock lock(this);
    // Set before the tasks are cleared, so that the destructors of undelivered messages do not
    // send close notices or touch endpoints. The sync index goes first because it holds raw
    // pointers into tasks_.
    being_destructed_ = true;
    sync_message_tasks_.clear();
    tasks_.clear();
    endpoints_.Clear();
  }
  // The watcher goes before the handle it watches is closed, so the close does not trigger its
  // callback.
  flush_watcher_.reset();
  if (flush_pipe_)
    MojoClose(std::exchange(flush_pipe_, 0));
  connector_.reset();
}

MultiplexRouter::RouterEndpoint* MultiplexRouter::EndpointTable::Find(
    InterfaceId id) const {
  // One endpoint is kept inline and a map is used once a second has been added, which spares the
  // common case of a lone endpoint the map.
  if (!tree_mode_)
    return first_ && first_id_ == id ? first_.get() : nullptr;
  auto it = tree_.find(id);
  return it == tree_.end() ? nullptr : it->second.get();
}

void MultiplexRouter::EndpointTable::Insert(
    InterfaceId id,
    base::SharedRef<RouterEndpoint> endpoint) {
  if (!tree_mode_ && !first_) {
    first_id_ = id;
    first_ = std::move(endpoint);
    return;
  }
  if (!tree_mode_) {
    // The switch is one way: with id 0 inline, adding id 5 moves both into the map, and erasing
    // either one later does not move the other back.
    tree_mode_ = true;
    tree_.emplace(first_id_, std::move(first_));
  }
  tree_.emplace(id, std::move(endpoint));
}

void MultiplexRouter::EndpointTable::Erase(InterfaceId id) {
  if (tree_mode_) {
    tree_.erase(id);
  } else if (first_ && first_id_ == id) {
    first_.reset();
  }
}

void MultiplexRouter::EndpointTable::Clear() {
  // The endpoints go one by one, outside the containers.
  base::SharedRef<RouterEndpoint> first = std::move(first_);
  std::map<InterfaceId, base::SharedRef<RouterEndpoint>> tree;
  tree.swap(tree_);
}

size_t MultiplexRouter::EndpointTable::size() const {
  return tree_mode_ ? tree_.size() : (first_ ? 1 : 0);
}

void MultiplexRouter::AcquireLock() {
  if (lock_)
    lock_->Acquire();
}

void MultiplexRouter::ReleaseLock() {
  if (lock_)
    lock_->Release();
}

void MultiplexRouter::Start() {
  // The connector belongs to the router and is destroyed with it, so the handler can hold a plain
  // pointer.
  connector_->SetErrorHandler(base::BindOnce(
      [](MultiplexRouter* router) { router->HandlePipeError(false); },
      base::Unretained(this)));
  connector_->StartReceiving(task_runner(),
                             config_ != Config::kSingleInterface);
}

void MultiplexRouter::SetConnectionGroup(ConnectionGroupRef group) {
  connector_->SetConnectionGroup(std::move(group));
}

bool MultiplexRouter::PrefersSerialized() {
  MaybeAutoLock lock(this);
  return connector_->PrefersSerialized();
}

MultiplexRouter::RouterEndpoint* MultiplexRouter::FindEndpoint(InterfaceId id) {
  return endpoints_.Find(id);
}

MultiplexRouter::RouterEndpoint* MultiplexRouter::FindOrInsertEndpoint(
    InterfaceId id,
    bool* inserted) {
  if (RouterEndpoint* endpoint = FindEndpoint(id)) {
    if (inserted)
      *inserted = false;
    return endpoint;
  }
  auto endpoint = base::MakeSharedRef<RouterEndpoint>(this, id);
  RouterEndpoint* raw = endpoint.get();
  endpoints_.Insert(id, std::move(endpoint));
  if (inserted)
    *inserted = true;
  return raw;
}

// Call with the lock held. An endpoint leaves the table when both sides are closed, in either
// order: closed alone or peer_closed alone keeps it. After the second mark the pointer may be
// dangling unless the caller holds a reference.
void MultiplexRouter::MarkEndpoint(RouterEndpoint* endpoint,
                                   EndpointMark mark) {
  if (mark == EndpointMark::kClosed) {
    endpoint->closed = true;
  } else {
    endpoint->peer_closed = true;
    // Wakes any sync wait on the endpoint.
    endpoint->SignalSyncEvent();
  }
  if (endpoint->closed && endpoint->peer_closed)
    endpoints_.Erase(endpoint->id());
}

// Gives a still unassociated handle an id on this router. The entry is made under the lock, the
// other half of the handle is told without it, and if that half has gone in the meantime the new
// endpoint is closed again and the peer notified. The id is returned in that case too.
InterfaceId MultiplexRouter::AssociateEndpoint(
    ScopedInterfaceEndpointHandle handle) {
  if (!handle.pending_association())
    return kInvalidInterfaceId;
  InterfaceId id = kInvalidInterfaceId;
  {
    MaybeAutoLock lock(this);
    for (;;) {
      // The counter stays below the namespace bit, so the bit alone tells which side assigned an
      // id. With the counter at 3, one side issues 3 and the other 3 | kInterfaceIdNamespaceBit.
      if (next_interface_id_value_ >= kInterfaceIdNamespaceBit)
        next_interface_id_value_ = 1;
      id = next_interface_id_value_++;
      if (set_interface_id_namespace_bit_)
        id |= kInterfaceIdNamespaceBit;
      // After the counter has wrapped, an id may still be in use, so the loop goes on until it
      // finds a free one.
      if (IsValidInterfaceId(id) && !FindEndpoint(id))
        break;
    }
    RouterEndpoint* endpoint = FindOrInsertEndpoint(id, nullptr);
    // The pipe has already failed, and HandlePipeError will not see this new endpoint. The mark
    // cannot erase it, as it is not closed locally, so the pointer stays good for the next line.
    if (encountered_error_)
      MarkEndpoint(endpoint, EndpointMark::kPeerClosed);
    endpoint->handle_created = true;
  }
  if (!NotifyAssociation(&handle, id)) {
    // The handle's peer was closed meanwhile.
    {
      MaybeAutoLock lock(this);
      // The lock was free since the insertion, so the endpoint is looked up again and may be gone.
      if (RouterEndpoint* endpoint = FindEndpoint(id))
        MarkEndpoint(endpoint, EndpointMark::kClosed);
    }
    control_message_proxy_.SendPeerEndpointClosed(id,
                                                  handle.disconnect_reason());
  }
  return id;
}

ScopedInterfaceEndpointHandle MultiplexRouter::CreateLocalEndpointHandle(
    InterfaceId id) {
  if (!IsValidInterfaceId(id))
    return ScopedInterfaceEndpointHandle();
  MaybeAutoLock lock(this);
  // The entry may already exist because Accept made it when the message naming the id arrived. It
  // may then get one handle; a second request, or one after closing, yields an empty handle.
  bool inserted = false;
  RouterEndpoint* endpoint = FindOrInsertEndpoint(id, &inserted);
  if (inserted) {
    if (encountered_error_)
      MarkEndpoint(endpoint, EndpointMark::kPeerClosed);
  } else if (endpoint->handle_created || endpoint->closed) {
    return ScopedInterfaceEndpointHandle();
  }
  endpoint->handle_created = true;
  return CreateScopedInterfaceEndpointHandle(id);
}

void MultiplexRouter::CloseEndpointHandle(
    InterfaceId id,
    const std::optional<DisconnectReason>& reason) {
  if (!IsValidInterfaceId(id))
    return;
  MaybeAutoLock lock(this);
  RouterEndpoint* endpoint = FindEndpoint(id);
  CHECK(endpoint);
  // DetachClient has to come before the handle is closed, or the router would be left with a
  // pointer to a client that may be destroyed.
  CHECK(!endpoint->client);
  MarkEndpoint(endpoint, EndpointMark::kClosed);
  // The peer learns of a plain close of the primary endpoint from the pipe.
  if (id != kPrimaryInterfaceId || reason) {
    MaybeAutoUnlock unlock(this);
    control_message_proxy_.SendPeerEndpointClosed(id, reason);
  }
  // No client code runs inside the caller's close: work that is due is posted to the endpoint's
  // runner instead.
  ProcessTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
}

void MultiplexRouter::NotifyLocalEndpointOfPeerClosure(InterfaceId id) {
  if (!task_runner()->RunsTasksInCurrentSequence()) {
    task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](base::SharedRef<MultiplexRouter> router, InterfaceId id) {
              router->NotifyLocalEndpointOfPeerClosure(id);
            },
            base::SharedRef<MultiplexRouter>(this), id));
    return;
  }
  OnPeerEndpointClosed(id, std::nullopt);
  MaybeAutoLock lock(this);
  ProcessTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
}

EndpointController* MultiplexRouter::AttachClient(
    const ScopedInterfaceEndpointHandle& handle,
    InterfaceEndpointClient* client,
    base::SharedRef<base::SequenceTaskRunner> runner) {
  MaybeAutoLock lock(this);
  RouterEndpoint* endpoint = FindEndpoint(handle.id());
  CHECK(endpoint);
  CHECK(!endpoint->client);
  endpoint->task_runner = std::move(runner);
  endpoint->client = client;
  // The peer closed before a client was attached, when there was nobody to tell. Queuing the
  // notice now, behind the messages already waiting, lets the client receive those first.
  if (endpoint->peer_closed) {
    tasks_.push_back(
        RouterTask::NotifyError(base::SharedRef<RouterEndpoint>(endpoint)));
  }
  // Messages that had been held back for lack of a client can move from here on.
  ProcessTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
  return endpoint;
}

void MultiplexRouter::DetachClient(
    const ScopedInterfaceEndpointHandle& handle) {
  MaybeAutoLock lock(this);
  RouterEndpoint* endpoint = FindEndpoint(handle.id());
  CHECK(endpoint);
  endpoint->task_runner = nullptr;
  // From now on messages for this endpoint wait for another client, and an error notice still
  // queued for it is discarded by ProcessTasks.
  endpoint->client = nullptr;
  endpoint->ResetSyncWatcher();
}

void MultiplexRouter::RaiseError() {
  // The connector is bound to its sequence. From elsewhere the call is posted with a reference
  // that keeps the router alive until it runs.
  if (task_runner()->RunsTasksInCurrentSequence()) {
    connector_->RaiseError();
    return;
  }
  task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::SharedRef<MultiplexRouter> router) { router->RaiseError(); },
          base::SharedRef<MultiplexRouter>(this)));
}

void MultiplexRouter::RaiseErrorInternal() {
  // The connector reports the error to HandlePipeError, which takes the lock itself.
  MaybeAutoUnlock unlock(this);
  RaiseError();
}

void MultiplexRouter::CloseMessagePipe() {
  connector_->CloseMessagePipe();
  flush_watcher_.reset();
  if (flush_pipe_)
    MojoClose(std::exchange(flush_pipe_, 0));
  // Forced to be asynchronous, so that clients hear of the error from a posted task and not in the
  // middle of the call that closed the pipe.
  HandlePipeError(true);
}

// Registers the endpoints a message carries, then decides whether the message may be tried at once
// or must queue. Returning false marks the message as invalid; a message that was queued or
// dropped still gives true.
bool MultiplexRouter::Accept(Message* message) {
  // The endpoints a message carries are made on arrival, so a later
  // message for one of them is recognised while this one is still queued.
  if (message->is_serialized() && message->payload_num_interface_ids() > 0) {
    // Only the primary interface runs on a single-interface pipe: an
    // endpoint the peer names there could never be used, only kept.
    if (config_ != Config::kMultiInterface) {
      const char* name = connector_->interface_name();
      ValidationContext context(message, name ? name : "");
      ReportValidationError(&context, ValidationError::kIllegalInterfaceId,
                            "associated endpoint on a single-interface pipe");
      return false;
    }
    MaybeAutoLock lock(this);
    const uint32_t count = message->payload_num_interface_ids();
    const uint32_t* ids = message->payload_interface_ids();
    for (uint32_t i = 0; i < count; ++i) {
      const InterfaceId id = ids[i];
      // The peer may only name ids of its own namespace.
      if (!IsValidInterfaceId(id) ||
          HasInterfaceIdNamespaceBitSet(id) == set_interface_id_namespace_bit_)
        return false;
      RouterEndpoint* endpoint = FindOrInsertEndpoint(id, nullptr);
      // A fresh id has neither flag. Either one means the id was already used on this side, so the
      // message is refused.
      if (endpoint->closed || endpoint->handle_created)
        return false;
    }
  }

  base::SharedRef<MultiplexRouter> protect(this);
  MaybeAutoLock lock(this);
  // While a sync wait is pumping the pipe, asynchronous handlers must not run inside the waiting
  // caller; sync messages may.
  const DirectCallPolicy policy = connector_->InSyncWatchCallback()
                                      ? DirectCallPolicy::kSyncMessagesOnly
                                      : DirectCallPolicy::kAllowDirectCalls;
  const bool is_sync_response = message->has_flag(kMessageIsResponse) &&
                                message->has_flag(kMessageIsSync);
  bool try_now = false;
  bool ends_wait = false;
  // During an exclusive wait the awaited reply and notices of a closed peer endpoint may go ahead.
  // Other messages are queued even if the queue is empty.
  if (exclusive_wait_) {
    if (is_sync_response &&
        message->interface_id() == exclusive_wait_->interface_id &&
        message->request_id() == exclusive_wait_->request_id) {
      try_now = ends_wait = true;
    } else if (std::optional<InterfaceId> closed =
                   PipeControlMessageHandler::PeekPeerEndpointClosed(message)) {
      try_now = true;
      // If the endpoint being waited on is closed by the peer, no reply can come, so the wait ends
      // without one.
      ends_wait = *closed == exclusive_wait_->interface_id;
    }
  } else if (tasks_.empty()) {
    // Nothing is waiting, so immediate delivery cannot overtake an earlier message.
    try_now = true;
  } else {
    RouterEndpoint* endpoint =
        is_sync_response ? FindEndpoint(message->interface_id()) : nullptr;
    // erase returns how many ids it removed, so a reply jumps the queue just when someone
    // registered for it, and the registration is used up by doing so.
    if (endpoint && endpoint->awaited_request_ids.erase(message->request_id()))
      try_now = true;
    else if (PipeControlMessageHandler::PeekPeerEndpointClosed(message))
      try_now = true;
  }

  // Read before the message is moved into the wrapper, which leaves the original empty.
  const InterfaceId id = message->interface_id();
  const bool is_sync = message->has_flag(kMessageIsSync);
  auto wrapper = std::make_unique<QueuedMessage>(this, std::move(*message));
  const bool delivered =
      try_now && TryDispatchMessage(wrapper.get(), policy,
                                    connector_->task_runner().get());
  if (ends_wait)
    exclusive_wait_->finished = true;
  if (!delivered) {
    // Take() empties the wrapper, so destroying it later does not close the endpoints of a message
    // that is still queued.
    auto task = RouterTask::ForMessage(this, wrapper->Take());
    RouterTask* raw = task.get();
    tasks_.push_back(std::move(task));
    if (is_sync) {
      // tasks_ owns the task and this list merely points to it. Both are appended under the same
      // lock, which keeps their orders in step.
      sync_message_tasks_[id].push_back(raw);
      if (RouterEndpoint* endpoint = FindEndpoint(id))
        endpoint->SignalSyncEvent();
    }
  } else if (!tasks_.empty() && !exclusive_wait_) {
    // Delivery may have queued error notifications.
    ProcessTasks(policy, connector_->task_runner().get());
  }
  // Destroyed while the lock is held. If the message was dropped rather than delivered, it is
  // still inside, and the destructor closes the endpoints it carried.
  wrapper.reset();
  return true;
}

// Call with the lock held. True means the message is finished with, whether delivered, dropped or
// answered with an error; false means the caller must keep it at its place in the queue. The lock
// is free while handlers run.
bool MultiplexRouter::TryDispatchMessage(
    QueuedMessage* wrapper,
    DirectCallPolicy policy,
    base::SequenceTaskRunner* current_runner) {
  Message& message = wrapper->message();
  if (message.IsNull())
    return true;  // delivered during a sync wait

  if (PipeControlMessageHandler::IsPipeControl(&message)) {
    bool ok;
    {
      MaybeAutoUnlock unlock(this);
      // Declared after the unlock and so destroyed before the lock is taken again. Handles left in
      // it can then be closed through CloseEndpointHandle, which locks.
      Message taken = wrapper->Take();
      ok = taken.DeserializeAssociatedEndpointHandles(this) &&
           control_message_handler_.Accept(&taken);
    }
    if (!ok)
      RaiseErrorInternal();
    return true;
  }

  RouterEndpoint* endpoint = FindEndpoint(message.interface_id());
  if (!endpoint || endpoint->closed)
    return true;  // dropped without error
  if (!endpoint->client)
    return false;  // waits for AttachClient

  bool direct = false;
  // A sync request must name a method that the client lists as sync. Otherwise a peer could get an
  // ordinary method run inside a sync wait just by setting the flag.
  if (message.has_flag(kMessageIsSync)) {
    if (!message.has_flag(kMessageIsResponse)) {
      std::span<const uint32_t> ordinals =
          endpoint->client->sync_method_ordinals();
      if (std::find(ordinals.begin(), ordinals.end(), message.name()) ==
          ordinals.end()) {
        RaiseErrorInternal();
        return true;
      }
    }
    // A sync message needs no more than the right sequence. An asynchronous one needs the very
    // runner being drained, so an endpoint bound to another runner of the same sequence gets a
    // posted task instead.
    direct = policy != DirectCallPolicy::kNoDirectCalls &&
             endpoint->task_runner->RunsTasksInCurrentSequence();
  } else {
    direct = policy == DirectCallPolicy::kAllowDirectCalls &&
             endpoint->task_runner.get() == current_runner;
  }
  if (!direct) {
    MaybePostToProcessTasks(endpoint->task_runner);
    return false;
  }

  // The handler may close the endpoint and have it erased from the table; this keeps the object
  // alive until the call is over.
  base::SharedRef<RouterEndpoint> keep(endpoint);
  InterfaceEndpointClient* const client = endpoint->client;
  bool ok;
  {
    MaybeAutoUnlock unlock(this);
    Message taken = wrapper->Take();
    ok = taken.DeserializeAssociatedEndpointHandles(this) &&
         client->DeliverIncoming(&taken);
  }
  if (!ok)
    RaiseErrorInternal();
  return true;
}

// Drains the queue from the front with the lock held and stops at the first task that cannot run
// here, so later tasks do not overtake it. Returns true if it ran and left the queue empty.
bool MultiplexRouter::ProcessTasks(DirectCallPolicy policy,
                                   base::SequenceTaskRunner* current_runner) {
  // A posted drain will get to the tasks, or an outer call is in the loop below and will see new
  // ones when it tests the queue again. A nested drain would break the order.
  if (posted_to_process_tasks_ || processing_tasks_)
    return false;
  processing_tasks_ = true;
  while (!tasks_.empty() && !paused_) {
    std::unique_ptr<RouterTask> task = std::move(tasks_.front());
    tasks_.pop_front();
    const bool sync_message = task->IsSyncMessage();
    InterfaceId sync_id = kInvalidInterfaceId;
    if (sync_message) {
      sync_id = task->message->message().interface_id();
      auto& fifo = sync_message_tasks_[sync_id];
      // The list for an id follows the order of tasks_, so its head must be the task just popped.
      CHECK(!fifo.empty() && fifo.front() == task.get());
      // Removed before dispatch, so that a handler which starts a sync wait does not find its own
      // message again. The empty list stays in the map until the task is done.
      fifo.pop_front();
    }

    bool done = true;
    if (task->kind == RouterTask::kNotifyErrorTask) {
      RouterEndpoint* endpoint = task->endpoint.get();
      // With no client attached there is nobody to notify, and the task counts as done.
      if (endpoint->client) {
        if (policy != DirectCallPolicy::kAllowDirectCalls ||
            endpoint->task_runner.get() != current_runner) {
          MaybePostToProcessTasks(endpoint->task_runner);
          done = false;
        } else {
          // Copied while the lock is held, as another thread may set the reason during the call.
          const std::optional<DisconnectReason> reason =
              endpoint->disconnect_reason;
          InterfaceEndpointClient* const client = endpoint->client;
          MaybeAutoUnlock unlock(this);
          client->OnEndpointError(reason);
        }
      }
    } else {
      done = TryDispatchMessage(&*task->message, policy, current_runner);
    }

    if (!done) {
      // Goes back to the head of both queues, which restores the matching order that the CHECK
      // above relies on.
      if (sync_message)
        sync_message_tasks_[sync_id].push_front(task.get());
      tasks_.push_front(std::move(task));
      break;
    }
    if (sync_message) {
      // Looked up afresh: the lock was free during dispatch, and a nested sync wait may have
      // erased the entry.
      auto it = sync_message_tasks_.find(sync_id);
      if (it != sync_message_tasks_.end() && it->second.empty())
        sync_message_tasks_.erase(it);
    }
    // Destroyed before the flag below is cleared. The message's destructor may call ProcessTasks,
    // which then returns at once instead of draining from within.
    task.reset();
  }
  processing_tasks_ = false;
  return tasks_.empty();
}

void MultiplexRouter::MaybePostToProcessTasks(
    base::SharedRef<base::SequenceTaskRunner> runner) {
  // One posted drain at a time is enough. When it meets a task for a different runner, it posts
  // the next one there.
  if (posted_to_process_tasks_)
    return;
  posted_to_process_tasks_ = true;
  posted_to_task_runner_ = runner;
  runner->PostTask(FROM_HERE, base::BindOnce(
                                  [](base::SharedRef<MultiplexRouter> router) {
                                    router->RunPostedTasks();
                                  },
                                  base::SharedRef<MultiplexRouter>(this)));
}

void MultiplexRouter::RunPostedTasks() {
  MaybeAutoLock lock(this);
  // Cleared first, because ProcessTasks returns without doing anything while it is set.
  posted_to_process_tasks_ = false;
  base::SharedRef<base::SequenceTaskRunner> runner =
      std::move(posted_to_task_runner_);
  ProcessTasks(DirectCallPolicy::kAllowDirectCalls, runner.get());
}

void MultiplexRouter::HandlePipeError(bool force_async) {
  base::SharedRef<MultiplexRouter> protect(this);
  MaybeAutoLock lock(this);
  // Endpoints created from now on are marked as peer-closed straight away by the functions that
  // make them.
  encountered_error_ = true;
  // The endpoints are copied out with references, because MarkEndpoint can erase entries and must
  // not do so while the table is being walked.
  std::vector<base::SharedRef<RouterEndpoint>> endpoints;
  endpoints.reserve(endpoints_.size());
  endpoints_.ForEach([&endpoints](RouterEndpoint* endpoint) {
    endpoints.push_back(base::SharedRef<RouterEndpoint>(endpoint));
  });
  for (auto& endpoint : endpoints) {
    if (endpoint->client) {
      std::set<uint64_t> awaited = std::move(endpoint->awaited_request_ids);
      endpoint->awaited_request_ids.clear();
      for (uint64_t request_id : awaited)
        endpoint->client->ForgetPendingReply(request_id);
      // Queued behind the messages received before the error, so a client gets those before it
      // hears of the disconnect.
      tasks_.push_back(RouterTask::NotifyError(endpoint));
    }
    MarkEndpoint(endpoint.get(), EndpointMark::kPeerClosed);
  }
  const DirectCallPolicy policy = force_async ? DirectCallPolicy::kNoDirectCalls
                                  : connector_->InSyncWatchCallback()
                                      ? DirectCallPolicy::kSyncMessagesOnly
                                      : DirectCallPolicy::kAllowDirectCalls;
  ProcessTasks(policy, connector_->task_runner().get());
}

bool MultiplexRouter::OnPeerEndpointClosed(
    InterfaceId id,
    const std::optional<DisconnectReason>& reason) {
  MaybeAutoLock lock(this);
  RouterEndpoint* endpoint = FindEndpoint(id);
  // An id that is not in the table was closed on both sides or was never known here. That is no
  // error, since notices from both ends can cross.
  if (!endpoint)
    return true;
  if (reason)
    endpoint->disconnect_reason = reason;
  // A repeated notice may update the reason but does not notify the client again. Draining the
  // queue is left to the caller.
  if (!endpoint->peer_closed) {
    if (endpoint->client) {
      tasks_.push_back(
          RouterTask::NotifyError(base::SharedRef<RouterEndpoint>(endpoint)));
    }
    MarkEndpoint(endpoint, EndpointMark::kPeerClosed);
  }
  return true;
}

void MultiplexRouter::CloseEndpointsOfMessage(Message* message) {
  if (!message->is_serialized())
    return;
  const uint32_t count = message->payload_num_interface_ids();
  const uint32_t* ids = message->payload_interface_ids();
  for (uint32_t i = 0; i < count; ++i) {
    const InterfaceId id = ids[i];
    // Looked up in every round, because the lock is released while the previous notice is sent.
    RouterEndpoint* endpoint = FindEndpoint(id);
    if (endpoint && !endpoint->closed && !endpoint->handle_created) {
      // Marked before the lock is released, so that no handle can be made for the id while the
      // notice is on its way.
      MarkEndpoint(endpoint, EndpointMark::kClosed);
      MaybeAutoUnlock unlock(this);
      control_message_proxy_.SendPeerEndpointClosed(id, std::nullopt);
    } else {
      // The peer sent an id that names no fresh endpoint.
      RaiseErrorInternal();
    }
  }
  ProcessTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
}

// Delivers the oldest queued sync message of one endpoint ahead of the rest of the queue. True
// tells OnSyncEventSignalled that more are waiting and that it has to signal again; false lets it
// clear the event.
bool MultiplexRouter::DispatchFirstSyncMessage(InterfaceId id) {
  auto it = sync_message_tasks_.find(id);
  if (it == sync_message_tasks_.end())
    return false;
  // Empty while the drain delivers this id's last sync message, whose
  // handler may wait again.
  if (it->second.empty())
    return false;
  if (paused_)
    return true;
  RouterTask* task = it->second.front();
  it->second.pop_front();
  // The task stays queued, empty; the drain discards it as done.
  QueuedMessage wrapper(this, task->message->Take());
  TryDispatchMessage(&wrapper, DirectCallPolicy::kSyncMessagesOnly, nullptr);
  // Dispatch ran without the lock, so the old iterator may be invalid and the list may have grown
  // or gone.
  it = sync_message_tasks_.find(id);
  if (it == sync_message_tasks_.end())
    return false;
  if (!it->second.empty())
    return true;
  sync_message_tasks_.erase(it);
  return false;
}

bool MultiplexRouter::SyncWatchExclusive(InterfaceId id, uint64_t request_id) {
  base::SharedRef<MultiplexRouter> protect(this);
  // Accept reads this for each incoming message and sets finished when the reply or the closing of
  // the endpoint arrives. The loop tests it after each wait.
  exclusive_wait_ = ExclusiveSyncWait{id, request_id, false};
  for (;;) {
    if (exclusive_wait_->finished) {
      exclusive_wait_.reset();
      // Delivers what Accept queued during the wait. If a flush is still pending this returns
      // early, and the end of the flush does the work.
      ResumeProcessing();
      return true;
    }
    if (!connector_->WaitForIncomingMessage()) {
      exclusive_wait_.reset();
      return false;
    }
    MaybeAutoLock lock(this);
    // With the endpoint gone from the table a reply could no longer be delivered, so waiting on
    // would be pointless.
    if (!FindEndpoint(id)) {
      exclusive_wait_.reset();
      return false;
    }
  }
}

// Stops delivery until the other end of flush_pipe is closed. The router takes over the handle on
// each path: closed at once on the wrong sequence or if the peer is gone already, otherwise kept
// in flush_pipe_ until OnFlushPipeClosed.
bool MultiplexRouter::WaitForFlushToComplete(MojoHandle flush_pipe) {
  if (!task_runner()->RunsTasksInCurrentSequence()) {
    if (flush_pipe)
      MojoClose(flush_pipe);
    return false;
  }
  flush_watcher_ = std::make_unique<SimpleWatcher>(
      base::Location("WaitForFlushToComplete", __FILE__, __LINE__),
      SimpleWatcher::ArmingPolicy::kManual, task_runner());
  flush_watcher_->Watch(
      flush_pipe, MOJO_HANDLE_SIGNAL_PEER_CLOSED,
      MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
      base::BindRepeating(
          [](base::SharedRef<MultiplexRouter> router, MojoResult,
             const MojoHandleSignalsState&) { router->OnFlushPipeClosed(); },
          base::SharedRef<MultiplexRouter>(this)));
  if (flush_watcher_->Arm() != MOJO_RESULT_OK) {
    // The peer is gone already: the flush is complete.
    flush_watcher_.reset();
    MojoClose(flush_pipe);
    return true;
  }
  flush_pipe_ = flush_pipe;
  PauseForFlush();
  return true;
}

void MultiplexRouter::PauseForFlush() {
  connector_->PauseIncoming();
  MaybeAutoLock lock(this);
  // ProcessTasks stops at its next task. The sync events are cleared too, because a set event
  // would keep waking a sync wait that may not dispatch anything.
  paused_ = true;
  endpoints_.ForEach(
      [](RouterEndpoint* endpoint) { endpoint->ResetSyncEvent(); });
}

void MultiplexRouter::ResumeProcessing() {
  // The end of the flush resumes.
  if (flush_pipe_)
    return;
  connector_->ResumeIncoming();
  MaybeAutoLock lock(this);
  paused_ = false;
  endpoints_.ForEach([this](RouterEndpoint* endpoint) {
    // The events cleared by the pause are set again from the present state: an endpoint is
    // signalled if its peer is closed or a sync message is waiting for it.
    auto it = sync_message_tasks_.find(endpoint->id());
    if (endpoint->peer_closed ||
        (it != sync_message_tasks_.end() && !it->second.empty())) {
      endpoint->SignalSyncEvent();
    }
  });
  ProcessTasks(DirectCallPolicy::kNoDirectCalls, nullptr);
}

void MultiplexRouter::OnFlushPipeClosed() {
  flush_watcher_.reset();
  // The member has to be zero before ResumeProcessing is called, which otherwise takes the flush
  // to be still running and returns.
  if (flush_pipe_)
    MojoClose(std::exchange(flush_pipe_, 0));
  ResumeProcessing();
}

bool MultiplexRouter::HasEndpoint(InterfaceId id) {
  MaybeAutoLock lock(this);
  return FindEndpoint(id) != nullptr;
}

bool MultiplexRouter::IsPeerClosed(InterfaceId id) {
  MaybeAutoLock lock(this);
  RouterEndpoint* endpoint = FindEndpoint(id);
  // False as well for an endpoint closed on both sides, since that one is no longer in the table.
  return endpoint && endpoint->peer_closed;
}

size_t MultiplexRouter::queued_task_count() {
  MaybeAutoLock lock(this);
  // Includes sync tasks whose message was already delivered during a sync wait; they stay in the
  // queue, empty, until the drain reaches them.
  return tasks_.size();
}

bool MultiplexRouter::paused() {
  MaybeAutoLock lock(this);
  return paused_;
}

}  // namespace mojo
