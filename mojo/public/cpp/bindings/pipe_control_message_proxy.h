// Writes the pipe control messages this side sends: only the
// peer-endpoint-closed notification.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_PROXY_H_
#define MOJO_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_PROXY_H_

#include <optional>

#include "mojo/public/cpp/bindings/disconnect_reason.h"
#include "mojo/public/cpp/bindings/interface_id.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

class MessageSink;

class PipeControlMessageProxy {
 public:
  explicit PipeControlMessageProxy(MessageSink* writer) : writer_(writer) {}

  void SendPeerEndpointClosed(InterfaceId id,
                              const std::optional<DisconnectReason>& reason);

  // The message itself, as it is written.
  static Message ConstructPeerEndpointClosedMessage(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason);

 private:
  MessageSink* const writer_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_PROXY_H_
