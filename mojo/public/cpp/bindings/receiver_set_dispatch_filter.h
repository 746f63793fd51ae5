// Put by a receiver set in front of each of its receivers: while one of
// them dispatches, the set can tell which receiver and which context the
// message belongs to.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_RECEIVER_SET_DISPATCH_FILTER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_RECEIVER_SET_DISPATCH_FILTER_H_

#include <stdint.h>

#include <memory>

#include "mojo/public/cpp/bindings/receive_chain.h"

namespace mojo {

// What the set knows during a dispatch.
struct ReceiverSetState {
  const void* current_context = nullptr;
  uint64_t current_receiver_id = 0;
};

// The per-receiver object of a set entry, which holds its context.
class ReceiverSetBinding {
 public:
  virtual ~ReceiverSetBinding() = default;
  virtual const void* GetContext() const = 0;
};

struct ReceiverSetEntry {
  ReceiverSetState* state;
  uint64_t receiver_id;
  const ReceiverSetBinding* binding;
};

class ReceiverSetDispatchFilter : public MessageFilter {
 public:
  // `next` may be null; it is destroyed with this link.
  ReceiverSetDispatchFilter(ReceiverSetEntry entry,
                            std::unique_ptr<ReceiverSetDispatchFilter> next);
  ~ReceiverSetDispatchFilter() override;

  bool BeforeDispatch(Message* message) override;
  void AfterDispatch(Message* message, bool accepted) override;

 private:
  const ReceiverSetEntry entry_;
  std::unique_ptr<ReceiverSetDispatchFilter> next_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_RECEIVER_SET_DISPATCH_FILTER_H_
