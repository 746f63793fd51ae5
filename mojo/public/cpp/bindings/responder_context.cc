/*
 * Sends mojo messages with trace events around them, and carries what a stub must remember to
 * answer a request later. A context copies the id, trace nonce and sync flag out of the request,
 * so the request itself may be gone when the reply is built. CreateReply puts them on a new
 * message, and SendReply passes that through the same traced path as a one-way send, then gives up
 * the responder.
 */
#include "mojo/public/cpp/bindings/responder_context.h"

#include <utility>

#include "base/trace_event/trace_event.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"

namespace mojo {
namespace {

void TraceFlow(const char* name, uint64_t trace_id) {
  auto* category = TRACE_EVENT_CATEGORY("toplevel.flow,mojom.flow");
  if (!category->is_enabled())
    return;
  base::trace_event::TracedDictionary args;
  args.Add("flow", static_cast<int64_t>(trace_id));
  base::trace_event::EmitTraceEvent(
      category, base::trace_event::TraceEventPhase::kInstant, name,
      std::move(args));
}

// True for the sync flag without the response flag: with sync 4 and response 2, flags 4 pass,
// while 6, a sync reply, does not.
bool IsSyncRequest(uint32_t flags) {
  return (flags & (kMessageIsSync | kMessageIsResponse)) == kMessageIsSync;
}

}  // namespace

void SendMojoMessage(MessageSink& receiver, Message& message) {
  // Id and flags are copied before Accept, which gets a mutable pointer and may leave the message
  // changed.
  const uint64_t trace_id = message.GetTraceId();
  const uint32_t flags = message.flags();
  TraceFlow("Send mojo message", trace_id);
  receiver.Accept(&message);
  if (IsSyncRequest(flags))
    TraceFlow("Receive mojo sync reply", trace_id);
}

void SendMojoMessageWithResponder(InterfaceEndpointClient& client,
                                  Message& message,
                                  std::unique_ptr<MessageSink> responder) {
  const uint64_t trace_id = message.GetTraceId();
  const uint32_t flags = message.flags();
  TraceFlow("Send mojo message", trace_id);
  client.AcceptWithReply(&message, std::move(responder));
  // For a sync call, after the reply was handled.
  if (IsSyncRequest(flags))
    TraceFlow("Receive mojo sync reply", trace_id);
}

ResponderContext::ResponderContext(
    const Message& request,
    std::unique_ptr<MessageReceiverWithStatus> responder)
    : request_id_(request.request_id()),
      trace_nonce_(request.trace_nonce()),
      is_sync_(request.has_flag(kMessageIsSync)),
      responder_(std::move(responder)) {}

ResponderContext::~ResponderContext() = default;

Message ResponderContext::CreateReply(uint32_t name,
                                      size_t estimated_payload_size) const {
  Message reply(name, kMessageIsResponse | (is_sync_ ? kMessageIsSync : 0),
                estimated_payload_size);
  reply.set_request_id(request_id_);
  reply.mutable_header()->trace_nonce = trace_nonce_;
  return reply;
}

// Works once: with the responder released, a second call returns without sending.
void ResponderContext::SendReply(Message& reply) {
  if (!responder_)
    return;
  SendMojoMessage(*responder_, reply);
  responder_.reset();
}

}  // namespace mojo
