// The server end of a mojom interface: `ReceiverState` binds a pipe to a
// stub through a router that receives at once; `Receiver` adds the
// interface's generated stub over the implementation.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_RECEIVER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_RECEIVER_H_

#include <stdint.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/task/task_runner.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace mojo {

class MultiplexRouter;

// Knows nothing of the interface's type: whatever is generated arrives as arguments to Bind. The
// router and the endpoint client are set together in Bind and dropped together in Close.
class ReceiverState {
 public:
  ReceiverState();
  ReceiverState(const ReceiverState&) = delete;
  ReceiverState& operator=(const ReceiverState&) = delete;
  ~ReceiverState();

  // `stub` is passed as a raw pointer, so it must outlive the binding. A null `runner` selects the
  // current sequence's default one.
  void Bind(PendingReceiverEndpoint pending,
            base::SharedRef<base::SequenceTaskRunner> runner,
            const char* interface_name,
            std::unique_ptr<MessageSink> request_validator,
            bool passes_associated_kinds,
            std::span<const uint32_t> sync_method_ordinals,
            MessageReceiverWithResponderStatus* stub,
            uint32_t interface_version,
            InterfaceEndpointClient::MethodInfoFunction method_info,
            InterfaceEndpointClient::MethodNameFunction method_name);
  // Needs a bound state: otherwise the filter is destroyed, not kept for a later Bind.
  void SetMessageFilter(std::unique_ptr<MessageFilter> filter);
  // May be repeated: without a router it returns at once.
  void Close();
  // The peer is told why.
  void CloseWithDisconnectReason(uint32_t custom_reason,
                                 const std::string& description);

  bool is_bound() const { return static_cast<bool>(router_); }
  // Null while unbound, and dangling after Close for a caller that kept it.
  InterfaceEndpointClient* endpoint_client() const {
    return endpoint_client_.get();
  }
  MultiplexRouter* router() const;

 private:
  // Shared because the idle tracking callback set in Bind holds a reference too.
  base::SharedRef<MultiplexRouter> router_;
  std::unique_ptr<InterfaceEndpointClient> endpoint_client_;
  base::WeakRefFactory<ReceiverState> weak_factory_{this};
};

// `Interface` is the generated description of a mojom interface: its
// `Name_`, `Version_`, `kSyncMethodOrdinals`, `Stub_`, `RequestValidator_`,
// `MessageToMethodInfo_` and `MessageToMethodName_`.
template <typename Interface>
class Receiver {
 public:
  // `impl` is whatever the interface's stub serves.
  template <typename Impl>
  explicit Receiver(Impl* impl) : stub_(impl) {}
  template <typename Impl>
  Receiver(Impl* impl,
           PendingReceiverEndpoint pending,
           base::SharedRef<base::SequenceTaskRunner> runner = nullptr)
      : stub_(impl) {
    Bind(std::move(pending), std::move(runner));
  }
  // The endpoint client keeps the address of `stub_`, so a Receiver has to stay where it was made.
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the pipe: the remote side sees a disconnection.
  ~Receiver() { state_.Close(); }

  void Bind(PendingReceiverEndpoint pending,
            base::SharedRef<base::SequenceTaskRunner> runner = nullptr) {
    // The validator is made anew for each binding because the state takes ownership of it. With
    // `false` for associated kinds, the ordinals alone choose the router's configuration: an empty
    // list gives kSingleInterface, one or more give kSingleInterfaceWithSyncMethods.
    state_.Bind(std::move(pending), std::move(runner), Interface::Name_,
                std::make_unique<typename Interface::RequestValidator_>(),
                false, Interface::kSyncMethodOrdinals, &stub_,
                Interface::Version_, &Interface::MessageToMethodInfo_,
                &Interface::MessageToMethodName_);
  }

  bool is_bound() const { return state_.is_bound(); }
  // Call after Bind: on an unbound receiver the handler is destroyed without running.
  void set_disconnect_handler(base::OnceClosure handler) {
    if (InterfaceEndpointClient* client = state_.endpoint_client())
      client->SetDisconnectHandler(std::move(handler));
  }
  // The same rule holds here: there must be an endpoint client to keep the handler.
  void set_disconnect_with_reason_handler(
      InterfaceEndpointClient::DisconnectWithReasonCallback handler) {
    if (InterfaceEndpointClient* client = state_.endpoint_client())
      client->SetDisconnectWithReasonHandler(std::move(handler));
  }
  // The stub stays, so the receiver can be bound again to a new pipe.
  void reset() { state_.Close(); }
  void ResetWithReason(uint32_t custom_reason, const std::string& description) {
    state_.CloseWithDisconnectReason(custom_reason, description);
  }
  void SetFilter(std::unique_ptr<MessageFilter> filter) {
    state_.SetMessageFilter(std::move(filter));
  }
  void FlushForTesting() {
    if (InterfaceEndpointClient* client = state_.endpoint_client())
      client->control_message_proxy()->FlushForTesting();
  }

  InterfaceEndpointClient* endpoint_client() {
    return state_.endpoint_client();
  }
  ReceiverState* internal_state() { return &state_; }

 private:
  // Declared before `state_` so that it is destroyed after it: the endpoint client in the state
  // points to this stub.
  typename Interface::Stub_ stub_;
  ReceiverState state_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_RECEIVER_H_
