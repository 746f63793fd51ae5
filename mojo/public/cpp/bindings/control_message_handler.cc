/*
 * Decodes control messages and acts on them for the endpoint client that owns the handler. Accept
 * takes the one-way messages and passes most of them to the owner, while AcceptWithReply answers
 * requests through the responder. In both, a message that fails to decode returns false before
 * anything is acted on.
 */
#include "mojo/public/cpp/bindings/control_message_handler.h"

#include <optional>

#include "base/time/time.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo {

ControlMessageHandler::ControlMessageHandler(InterfaceEndpointClient* owner,
                                             uint32_t interface_version)
    : owner_(owner), interface_version_(interface_version) {}

ControlMessageHandler::~ControlMessageHandler() = default;

bool ControlMessageHandler::Accept(Message* message) {
  ValidationContext context(message->payload(), message->payload_num_bytes(), 0,
                            0, message, "ControlRequestValidator");
  RunOrClosePipeInput input;
  if (!ReadRunOrClosePipeMessage(message, &context, &input))
    return false;
  switch (input.tag) {
    case RunOrClosePipeInput::kVersionRequirement:
      // An endpoint at version 3 satisfies a requirement of 3 or less; a requirement of 4 returns
      // false.
      return interface_version_ >= input.required_version;
    case RunOrClosePipeInput::kIdleTrackingRequest:
      return owner_->OnEnableIdleTracking(
          base::TimeDelta::FromMicroseconds(input.idle_timeout_us));
    case RunOrClosePipeInput::kMessageAck:
      return owner_->OnMessageAck();
    case RunOrClosePipeInput::kIdleNotice:
      return owner_->OnNotifyIdle();
  }
  // Reached for a tag that no case handles, which is refused like a failed decode.
  return false;
}

bool ControlMessageHandler::AcceptWithReply(
    Message* message,
    std::unique_ptr<MessageReceiverWithStatus> responder) {
  ValidationContext context(message->payload(), message->payload_num_bytes(), 0,
                            0, message, "ControlRequestValidator");
  RunInput input;
  if (!ReadRunMessage(message, &context, &input))
    return false;
  // Stays empty for anything but a version query. A flush needs no data, as the arrival of the
  // reply is itself the answer.
  std::optional<RunOutput> output;
  if (input.tag == RunInput::kVersionQuery)
    output = RunOutput{interface_version_};
  // Carries the request's id so that the sender can match the reply to its request.
  Message reply = BuildRunResponseMessage(message->request_id(), output);
  responder->Accept(&reply);
  return true;
}

}  // namespace mojo
