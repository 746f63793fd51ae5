// The messages the two routers of one pipe exchange about the pipe itself:
// an endpoint was closed (with an optional reason), pause until a flush
// completes, a flush marker. They carry the invalid interface id, so no
// endpoint ever receives them.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_HANDLER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_HANDLER_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/disconnect_reason.h"
#include "mojo/public/cpp/bindings/interface_id.h"
#include "mojo/public/cpp/bindings/message_receiver.h"

namespace mojo {

class Message;

// What the router does for the handler.
class PipeControlDelegate {
 public:
  virtual ~PipeControlDelegate() = default;
  virtual bool OnPeerEndpointClosed(
      InterfaceId id,
      const std::optional<DisconnectReason>& reason) = 0;
  // Takes the flush pipe.
  virtual bool WaitForFlushToComplete(MojoHandle flush_pipe) = 0;
};

class PipeControlMessageHandler : public MessageSink {
 public:
  explicit PipeControlMessageHandler(PipeControlDelegate* delegate);
  PipeControlMessageHandler(const PipeControlMessageHandler&) = delete;
  PipeControlMessageHandler& operator=(const PipeControlMessageHandler&) =
      delete;
  ~PipeControlMessageHandler() override;

  // Names the handler in every validation report.
  void SetDescription(std::string description) {
    description_ = std::move(description);
  }
  const std::string& description() const { return description_; }

  static bool IsPipeControl(const Message* message);
  // The closed endpoint's id when `message` is a valid peer-endpoint-closed
  // notification; the message is not changed.
  static std::optional<InterfaceId> PeekPeerEndpointClosed(
      const Message* message);

  // False when the message is invalid or the delegate refused it.
  bool Accept(Message* message) override;

 private:
  std::string description_;
  PipeControlDelegate* const delegate_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_PIPE_CONTROL_MESSAGE_HANDLER_H_
