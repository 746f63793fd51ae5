// What generated proxies and stubs send through: the two send helpers,
// and the reply obligation a stub keeps for a request that expects one.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_RESPONDER_CONTEXT_H_
#define MOJO_PUBLIC_CPP_BINDINGS_RESPONDER_CONTEXT_H_

#include <stdint.h>

#include <memory>

#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"

namespace mojo {

class InterfaceEndpointClient;

// One-way requests (receiver: the endpoint client) and stub replies
// (receiver: the responder).
void SendMojoMessage(MessageSink& receiver, Message& message);
void SendMojoMessageWithResponder(InterfaceEndpointClient& client,
                                  Message& message,
                                  std::unique_ptr<MessageSink> responder);

class ResponderContext {
 public:
  // Of `request`'s header.
  ResponderContext(const Message& request,
                   std::unique_ptr<MessageReceiverWithStatus> responder);
  ResponderContext(ResponderContext&&) noexcept = default;
  ResponderContext& operator=(ResponderContext&&) noexcept = default;
  // Destroying an unused context destroys its responder unrun, which
  // closes the pipe.
  ~ResponderContext();

  // A reply to the request: ordinal `name`, flags 2 (6 for a sync
  // request), the request's id and trace nonce; the payload follows.
  Message CreateReply(uint32_t name, size_t estimated_payload_size) const;
  // Sends `reply` and releases the responder.
  void SendReply(Message& reply);

  uint64_t request_id() const { return request_id_; }
  uint32_t trace_nonce() const { return trace_nonce_; }
  bool is_sync() const { return is_sync_; }
  MessageReceiverWithStatus* responder() const { return responder_.get(); }

 private:
  uint64_t request_id_;
  uint32_t trace_nonce_;
  bool is_sync_;
  std::unique_ptr<MessageReceiverWithStatus> responder_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_RESPONDER_CONTEXT_H_
