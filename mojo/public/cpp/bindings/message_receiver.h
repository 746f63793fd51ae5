// Something a message is handed to: a validator, a filter, a router, the
// pipe itself, and the senders and receivers of requests with replies.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_

#include <memory>

#include "base/functional/callback.h"

namespace mojo {

class Message;

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Whether the owner should hand over serialized messages.
  virtual bool PrefersSerialized() { return false; }
  // False rejects the message.
  virtual bool Accept(Message* message) = 0;
};

// The reply handler a stub is given with a request that expects a reply.
class MessageReceiverWithStatus : public MessageSink {
 public:
  // Whether the reply can still reach the caller; on the endpoint's
  // sequence only.
  virtual bool IsConnected() = 0;
  // The same answer from any sequence, given on the endpoint's.
  virtual void IsConnectedAsync(base::OnceCallback<void(bool)> callback) = 0;
};

// What sends requests: one-way through `Accept`, with a reply handler
// through `AcceptWithReply`, which takes the responder.
class MessageReceiverWithResponder : public MessageSink {
 public:
  virtual bool AcceptWithReply(Message* message,
                               std::unique_ptr<MessageSink> responder) = 0;
};

// What receives requests: stubs and the control message handler.
class MessageReceiverWithResponderStatus : public MessageSink {
 public:
  virtual bool AcceptWithReply(
      Message* message,
      std::unique_ptr<MessageReceiverWithStatus> responder) = 0;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_
