// The path of a received message to its endpoint: the interface's payload
// validator, at most one filter, then the final receiver. Any link that
// answers false rejects the message.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_RECEIVE_CHAIN_H_
#define MOJO_PUBLIC_CPP_BINDINGS_RECEIVE_CHAIN_H_

#include <memory>

#include "base/memory/weak_ref.h"
#include "mojo/public/cpp/bindings/message_receiver.h"

namespace mojo {

class Message;

// Sees each message before and after its dispatch.
class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  // False stops dispatch and rejects the message.
  virtual bool BeforeDispatch(Message* message) = 0;
  virtual void AfterDispatch(Message* message, bool accepted) = 0;
};

class ReceiveChain : public MessageSink {
 public:
  ReceiveChain(std::unique_ptr<MessageSink> validator, MessageSink* sink);
  ReceiveChain(const ReceiveChain&) = delete;
  ReceiveChain& operator=(const ReceiveChain&) = delete;
  ~ReceiveChain() override;

  // Destroys the previous filter.
  void SetFilter(std::unique_ptr<MessageFilter> filter);

  bool Accept(Message* message) override;

 private:
  std::unique_ptr<MessageSink> validator_;
  std::unique_ptr<MessageFilter> filter_;
  MessageSink* const sink_;
  base::WeakRefFactory<ReceiveChain> weak_factory_{this};
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_RECEIVE_CHAIN_H_
