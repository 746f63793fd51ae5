/*
 * Passes a message through validator, filter and sink in that order, stopping at the first
 * refusal, and then tells the filter the outcome.
 */
#include "mojo/public/cpp/bindings/receive_chain.h"

#include <utility>

namespace mojo {

ReceiveChain::ReceiveChain(std::unique_ptr<MessageSink> validator,
                           MessageSink* sink)
    : validator_(std::move(validator)), sink_(sink) {}

ReceiveChain::~ReceiveChain() = default;

void ReceiveChain::SetFilter(std::unique_ptr<MessageFilter> filter) {
  filter_ = std::move(filter);
}

bool ReceiveChain::Accept(Message* message) {
  if (validator_ && !validator_->Accept(message))
    return false;
  MessageFilter* const filter = filter_.get();
  if (filter && !filter->BeforeDispatch(message))
    return false;
  // The dispatch may destroy the endpoint that owns this chain.
  base::WeakRef<ReceiveChain> alive(weak_factory_);
  const bool accepted = sink_->Accept(message);
  // The sink may have destroyed this chain or replaced its filter, so `alive` has to be tested
  // before `filter_` is read.
  if (filter && alive && filter_.get() == filter)
    filter->AfterDispatch(message, accepted);
  return accepted;
}

}  // namespace mojo
