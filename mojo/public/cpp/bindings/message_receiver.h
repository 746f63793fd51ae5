// Something a message is handed to: a validator, a filter, a router or the
// pipe itself.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_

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

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_RECEIVER_H_
