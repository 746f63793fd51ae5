// Owns one end of a message pipe and lets the interface endpoints of both
// sides share it: outgoing messages are stamped with their endpoint's id,
// incoming ones are delivered to the endpoint's client at once or queued
// and delivered later in arrival order, pipe control messages tell the
// peer of closed endpoints, and a broken pipe reaches every endpoint with
// a client exactly once. It also carries the sync waits of its endpoints
// and the pause for a peer's flush.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_MULTIPLEX_ROUTER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_MULTIPLEX_ROUTER_H_

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/associated_group_controller.h"
#include "mojo/public/cpp/bindings/connection_group.h"
#include "mojo/public/cpp/bindings/connector.h"
#include "mojo/public/cpp/bindings/disconnect_reason.h"
#include "mojo/public/cpp/bindings/interface_id.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/pipe_control_message_handler.h"
#include "mojo/public/cpp/bindings/pipe_control_message_proxy.h"
#include "mojo/public/cpp/bindings/receive_chain.h"
#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

namespace mojo {

class SimpleWatcher;

class MultiplexRouter : public MessageSink,
                        public AssociatedGroupController,
                        public PipeControlDelegate {
 public:
  enum class Config : uint32_t {
    kSingleInterface = 0,
    kSingleInterfaceWithSyncMethods = 1,
    // Associated interfaces may run on the pipe; the router has a lock.
    kMultiInterface = 2,
  };

  static base::SharedRef<MultiplexRouter> Create(
      MojoHandle pipe,
      Config config,
      bool set_interface_id_namespace_bit,
      base::SharedRef<base::SequenceTaskRunner> runner,
      const char* primary_interface_name = nullptr);
  static base::SharedRef<MultiplexRouter> CreateAndStart(
      MojoHandle pipe,
      Config config,
      bool set_interface_id_namespace_bit,
      base::SharedRef<base::SequenceTaskRunner> runner,
      const char* primary_interface_name = nullptr);

  void Start();
  void SetConnectionGroup(ConnectionGroupRef group);
  // Every client hears of it from a posted task, never inside the call.
  void CloseMessagePipe();

  // MessageSink: every incoming message, from the connector.
  bool Accept(Message* message) override;
  // Both bases ask the same question.
  bool PrefersSerialized() override;

  // AssociatedGroupController.
  InterfaceId AssociateEndpoint(ScopedInterfaceEndpointHandle handle) override;
  ScopedInterfaceEndpointHandle CreateLocalEndpointHandle(
      InterfaceId id) override;
  void CloseEndpointHandle(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason) override;
  void NotifyLocalEndpointOfPeerClosure(InterfaceId id) override;
  EndpointController* AttachClient(
      const ScopedInterfaceEndpointHandle& handle,
      InterfaceEndpointClient* client,
      base::SharedRef<base::SequenceTaskRunner> runner) override;
  void DetachClient(const ScopedInterfaceEndpointHandle& handle) override;
  void RaiseError() override;

  // PipeControlDelegate.
  bool OnPeerEndpointClosed(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason) override;
  bool WaitForFlushToComplete(MojoHandle flush_pipe) override;

  // For tests: what the router holds.
  bool HasEndpoint(InterfaceId id);
  bool IsPeerClosed(InterfaceId id);
  size_t queued_task_count();
  bool paused();
  Connector* connector() { return connector_.get(); }

 private:
  class RouterEndpoint;
  class QueuedMessage;
  struct ExclusiveSyncWait {
    InterfaceId interface_id;
    uint64_t request_id;
    bool finished;
  };
  struct RouterTask;

  enum class DirectCallPolicy : uint32_t {
    kNoDirectCalls = 0,
    kSyncMessagesOnly = 1,
    kAllowDirectCalls = 2,
  };
  enum class EndpointMark { kClosed, kPeerClosed };

  // The router's own lock, present only with kMultiInterface.
  class MaybeAutoLock;
  class MaybeAutoUnlock;

  MultiplexRouter(MojoHandle pipe,
                  Config config,
                  bool set_interface_id_namespace_bit,
                  base::SharedRef<base::SequenceTaskRunner> runner,
                  const char* primary_interface_name);
  ~MultiplexRouter() override;

  void HandlePipeError(bool force_async);
  bool ProcessTasks(DirectCallPolicy policy,
                    base::SequenceTaskRunner* current_runner);
  bool TryDispatchMessage(QueuedMessage* wrapper,
                          DirectCallPolicy policy,
                          base::SequenceTaskRunner* current_runner);
  void MaybePostToProcessTasks(base::SharedRef<base::SequenceTaskRunner> r);
  void RunPostedTasks();
  void CloseEndpointsOfMessage(Message* message);
  void MarkEndpoint(RouterEndpoint* endpoint, EndpointMark mark);
  RouterEndpoint* FindEndpoint(InterfaceId id);
  RouterEndpoint* FindOrInsertEndpoint(InterfaceId id, bool* inserted);
  void RaiseErrorInternal();

  // Sync waits and the pause for a flush.
  bool DispatchFirstSyncMessage(InterfaceId id);
  bool SyncWatchExclusive(InterfaceId id, uint64_t request_id);
  void PauseForFlush();
  void ResumeProcessing();
  void OnFlushPipeClosed();

  void AcquireLock();
  void ReleaseLock();

  const Config config_;
  const bool set_interface_id_namespace_bit_;
  ReceiveChain dispatcher_;
  std::unique_ptr<Connector> connector_;
  MojoHandle flush_pipe_ = 0;
  std::unique_ptr<SimpleWatcher> flush_watcher_;
  std::optional<ExclusiveSyncWait> exclusive_wait_;
  std::optional<base::Lock> lock_;
  PipeControlMessageHandler control_message_handler_;
  PipeControlMessageProxy control_message_proxy_;
  // Holds its first entry inline, so that a pipe with only the primary
  // interface needs no tree; a second entry turns it into an ordered tree
  // for good.
  class EndpointTable {
   public:
    RouterEndpoint* Find(InterfaceId id) const;
    void Insert(InterfaceId id, base::SharedRef<RouterEndpoint> endpoint);
    void Erase(InterfaceId id);
    void Clear();
    size_t size() const;
    // In ascending id order; `visit` must not change the table.
    template <typename Visit>
    void ForEach(Visit visit) const {
      if (!tree_mode_) {
        if (first_)
          visit(first_.get());
        return;
      }
      for (const auto& [id, endpoint] : tree_)
        visit(endpoint.get());
    }

   private:
    bool tree_mode_ = false;
    InterfaceId first_id_ = kInvalidInterfaceId;
    base::SharedRef<RouterEndpoint> first_;
    std::map<InterfaceId, base::SharedRef<RouterEndpoint>> tree_;
  };
  EndpointTable endpoints_;
  uint32_t next_interface_id_value_ = 1;
  std::deque<std::unique_ptr<RouterTask>> tasks_;
  std::map<InterfaceId, std::deque<RouterTask*>> sync_message_tasks_;
  bool posted_to_process_tasks_ = false;
  base::SharedRef<base::SequenceTaskRunner> posted_to_task_runner_;
  bool processing_tasks_ = false;
  bool encountered_error_ = false;
  bool paused_ = false;
  bool being_destructed_ = false;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_MULTIPLEX_ROUTER_H_
