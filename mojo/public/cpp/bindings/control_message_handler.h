// Answers an endpoint's incoming control messages: a version query with the
// endpoint's interface version, a flush at once, a version requirement by
// comparison. Every input is checked first; a refused one closes the pipe.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_CONTROL_MESSAGE_HANDLER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_CONTROL_MESSAGE_HANDLER_H_

#include <stdint.h>

#include <memory>

#include "mojo/public/cpp/bindings/message_receiver.h"

namespace mojo {

class InterfaceEndpointClient;

class ControlMessageHandler : public MessageReceiverWithResponderStatus {
 public:
  ControlMessageHandler(InterfaceEndpointClient* owner,
                        uint32_t interface_version);
  ControlMessageHandler(const ControlMessageHandler&) = delete;
  ControlMessageHandler& operator=(const ControlMessageHandler&) = delete;
  ~ControlMessageHandler() override;

  // The run-or-close-pipe message.
  bool Accept(Message* message) override;
  // The run message.
  bool AcceptWithReply(
      Message* message,
      std::unique_ptr<MessageReceiverWithStatus> responder) override;

  uint32_t interface_version() const { return interface_version_; }

 private:
  InterfaceEndpointClient* const owner_;
  const uint32_t interface_version_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_CONTROL_MESSAGE_HANDLER_H_
