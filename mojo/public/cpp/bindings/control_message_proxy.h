// Sends an endpoint's control messages: the flush that waits until the
// peer has dispatched everything sent before it, the message
// acknowledgement and the idle notice.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_CONTROL_MESSAGE_PROXY_H_
#define MOJO_PUBLIC_CPP_BINDINGS_CONTROL_MESSAGE_PROXY_H_

#include <optional>

#include "base/functional/callback.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message_receiver.h"

namespace mojo {

class InterfaceEndpointClient;

class ControlMessageProxy {
 public:
  using RunCallback = base::OnceCallback<void(std::optional<RunOutput>)>;

  explicit ControlMessageProxy(InterfaceEndpointClient* owner);
  ControlMessageProxy(const ControlMessageProxy&) = delete;
  ControlMessageProxy& operator=(const ControlMessageProxy&) = delete;
  // Runs a pending flush callback.
  ~ControlMessageProxy();

  void SendRun(const RunInput& input, RunCallback callback);
  void SendRunOrClosePipe(const RunOrClosePipeInput& input);
  void SendMessageAck();
  void SendIdleNotice();

  // `closure` runs once the peer has dispatched everything sent before,
  // on disconnection, or when the endpoint goes; after an error, from a
  // posted task. One flush at a time.
  void FlushAsyncForTesting(base::OnceClosure closure);
  void FlushForTesting();

  void OnConnectionError();

 private:
  void RunFlushCallback();

  InterfaceEndpointClient* const owner_;
  bool encountered_error_ = false;
  base::OnceClosure pending_flush_callback_;
};

// Hands a decoded run reply to its callback.
class RunReplyForwarder : public MessageSink {
 public:
  explicit RunReplyForwarder(ControlMessageProxy::RunCallback callback)
      : callback_(std::move(callback)) {}

  bool Accept(Message* message) override;

 private:
  ControlMessageProxy::RunCallback callback_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_CONTROL_MESSAGE_PROXY_H_
