// The per-interface end of a bound mojom interface. It sends requests on
// its router with fresh request ids, keeps the reply handlers of requests
// that wait for an answer, performs sync calls, runs what the router
// delivers through the interface's validator into the stub or the waiting
// reply handler, answers control messages, and tells its owner once when
// the endpoint is disconnected.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_ENDPOINT_CLIENT_H_
#define MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_ENDPOINT_CLIENT_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "base/task/task_runner.h"
#include "base/threading/sequence_checker.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "mojo/public/cpp/bindings/connection_group.h"
#include "mojo/public/cpp/bindings/control_message_handler.h"
#include "mojo/public/cpp/bindings/control_message_proxy.h"
#include "mojo/public/cpp/bindings/disconnect_reason.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/receive_chain.h"
#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

namespace mojo {

class AssociatedGroupController;
class EndpointController;

class InterfaceEndpointClient : public MessageReceiverWithResponder {
 public:
  // Supplied by the generated code of an interface: for a message, the
  // function yielding its method's stable hash for the long-task
  // annotation (null for an unknown method), and its name for tracing.
  using MethodInfoFunction =
      base::sequence_manager::IpcMethodInfoFunction (*)(Message& message);
  using MethodNameFunction = const char* (*)(Message& message);
  using DisconnectWithReasonCallback =
      base::OnceCallback<void(uint32_t, const std::string&)>;
  using IdleTrackingCallback = base::OnceCallback<void(ConnectionGroupRef)>;

  InterfaceEndpointClient(ScopedInterfaceEndpointHandle handle,
                          MessageReceiverWithResponderStatus* incoming_receiver,
                          std::unique_ptr<MessageSink> payload_validator,
                          std::span<const uint32_t> sync_method_ordinals,
                          base::SharedRef<base::SequenceTaskRunner> task_runner,
                          uint32_t interface_version,
                          const char* interface_name,
                          MethodInfoFunction method_info,
                          MethodNameFunction method_name);
  InterfaceEndpointClient(const InterfaceEndpointClient&) = delete;
  InterfaceEndpointClient& operator=(const InterfaceEndpointClient&) = delete;
  ~InterfaceEndpointClient() override;

  // Sending: false after an error or when the router refused the message.
  bool Accept(Message* message) override;
  bool AcceptWithReply(Message* message,
                       std::unique_ptr<MessageSink> responder) override;
  bool SendControl(Message* message);
  bool SendControlWithReply(Message* message,
                            std::unique_ptr<MessageSink> responder);
  bool PrefersSerialized() override;

  // Called by the router.
  bool DeliverIncoming(Message* message);
  void OnEndpointError(const std::optional<DisconnectReason>& reason);
  // On any sequence.
  void ForgetPendingReply(uint64_t request_id);

  // Breaks the whole pipe.
  void RaiseEndpointError();
  ScopedInterfaceEndpointHandle TakeHandle();
  void CloseWithDisconnectReason(uint32_t custom_reason,
                                 const std::string& description);

  void SetMessageFilter(std::unique_ptr<MessageFilter> filter);
  void SetIdleTrackingCallback(IdleTrackingCallback callback);
  // Each clears the other.
  void SetDisconnectHandler(base::OnceClosure handler);
  void SetDisconnectWithReasonHandler(DisconnectWithReasonCallback handler);
  bool HasEncounteredError() const { return encountered_error_; }
  void set_next_request_id_for_testing(uint64_t id) { next_request_id_ = id; }

  ControlMessageProxy* control_message_proxy() { return &control_proxy_; }
  std::span<const uint32_t> sync_method_ordinals() const {
    return sync_method_ordinals_;
  }
  const char* interface_name() const { return interface_name_; }
  const base::SharedRef<base::SequenceTaskRunner>& task_runner() const {
    return task_runner_;
  }
  const ScopedInterfaceEndpointHandle& handle() const { return handle_; }
  AssociatedGroupController* group_controller() const {
    return handle_.group_controller();
  }

  // Idle tracking, at the peer's request; the last three are the control
  // handler's.
  void MaybeStartIdleTimer();
  void MaybeSendIdleNotice();
  bool OnEnableIdleTracking(base::TimeDelta timeout);
  // This program never asks its peers for idle tracking: both refuse.
  bool OnMessageAck() { return false; }
  bool OnNotifyIdle() { return false; }

 private:
  struct PendingReply {
    uint32_t ordinal;
    std::unique_ptr<MessageSink> responder;
  };
  struct SyncReplyRecord {
    uint32_t ordinal;
    Message reply;
    bool* received;
  };

  // Hands dispatch its validated messages.
  class IncomingThunk : public MessageSink {
   public:
    explicit IncomingThunk(InterfaceEndpointClient* owner) : owner_(owner) {}
    bool Accept(Message* message) override {
      return owner_->DispatchValidated(message);
    }

   private:
    InterfaceEndpointClient* const owner_;
  };

  void CheckSequence();
  void EnsureController();
  bool SendWithoutReply(Message* message);
  bool SendWithReply(Message* message, std::unique_ptr<MessageSink> responder);
  // The message's carried endpoints never reach the peer.
  void NotifyCarriedEndpointsClosed(const Message& message);
  bool DispatchValidated(Message* message);
  void RecordLatency(const Message& message);

  std::span<const uint32_t> sync_method_ordinals_;
  IdleTrackingCallback idle_tracking_callback_;
  std::optional<base::TimeDelta> idle_timeout_;
  std::unique_ptr<base::OneShotTimer> idle_timer_;
  ConnectionGroupRef idle_tracking_group_;
  ScopedInterfaceEndpointHandle handle_;
  EndpointController* controller_ = nullptr;
  MessageReceiverWithResponderStatus* const incoming_receiver_;
  IncomingThunk incoming_thunk_{this};
  std::unique_ptr<ReceiveChain> receive_chain_;
  base::Lock reply_lock_;
  std::map<uint64_t, PendingReply> pending_replies_;
  std::map<uint64_t, std::unique_ptr<SyncReplyRecord>> sync_replies_;
  uint64_t next_request_id_ = 1;
  base::OnceClosure disconnect_handler_;
  DisconnectWithReasonCallback disconnect_with_reason_handler_;
  bool encountered_error_ = false;
  base::SharedRef<base::SequenceTaskRunner> task_runner_;
  ControlMessageProxy control_proxy_{this};
  ControlMessageHandler control_handler_;
  const char* const interface_name_;
  const MethodInfoFunction method_info_;
  const MethodNameFunction method_name_;
  base::SequenceChecker sequence_checker_;
  base::WeakRefFactory<InterfaceEndpointClient> weak_factory_{this};
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_ENDPOINT_CLIENT_H_
