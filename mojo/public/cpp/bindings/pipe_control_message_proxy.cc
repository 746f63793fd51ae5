/*
 * Builds the notice that an endpoint was closed and sends it through writer_. Structs are appended
 * front to back, and a pointer is written once the offset of its target is known. Positions are
 * kept as buffer offsets, not addresses, so they stay meaningful if the storage moves.
 */
#include "mojo/public/cpp/bindings/pipe_control_message_proxy.h"

#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace mojo {

Message PipeControlMessageProxy::ConstructPeerEndpointClosedMessage(
    InterfaceId id,
    const std::optional<DisconnectReason>& reason) {
  Message message(kRunOrClosePipeOrdinal, 0, 96);
  MessageBuffer& buffer = *message.payload_buffer();
  // PipeControlParams, then the event, its reason and the description.
  const size_t params = AllocateInMessageBuffer(buffer, 24);
  InitStructHeader24(message, params);
  // The inline union: its size of 16 marks it as non-null, and tag 0 selects the closed event.
  buffer.Write<uint32_t>(params + 8, 16);
  buffer.Write<uint32_t>(params + 12, 0);
  const size_t event = AllocateInMessageBuffer(buffer, 24);
  InitStructHeader24(message, event);
  buffer.Write<uint32_t>(event + 8, id);
  // Stored as a distance from the field: event 24 minus field 16 gives 8.
  buffer.WritePointer(params + 16, event);
  if (reason) {
    const size_t record = AllocateInMessageBuffer(buffer, 24);
    InitStructHeader24(message, record);
    buffer.Write<uint32_t>(record + 8, reason->custom_reason);
    buffer.WritePointer(event + 16, record);
    const size_t text = SerializeString(message, reason->description);
    message.payload_buffer()->WritePointer(record + 16, text);
  }
  message.set_interface_id(kInvalidInterfaceId);
  message.set_interface_name("PipeControlMessageProxy");
  message.SerializeHandles(nullptr);
  return message;
}

void PipeControlMessageProxy::SendPeerEndpointClosed(
    InterfaceId id,
    const std::optional<DisconnectReason>& reason) {
  Message message = ConstructPeerEndpointClosedMessage(id, reason);
  // The message is a local, so the writer must take what it needs before Accept returns.
  writer_->Accept(&message);
}

}  // namespace mojo
