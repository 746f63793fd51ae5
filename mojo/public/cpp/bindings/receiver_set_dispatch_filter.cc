/*
 * Records the context and receiver id of the receiver being dispatched to, and clears them
 * afterwards. Filters form a chain through `next_`, and each link writes to its own entry's state,
 * so one dispatch can inform several sets.
 */
#include "mojo/public/cpp/bindings/receiver_set_dispatch_filter.h"

#include <utility>

namespace mojo {

ReceiverSetDispatchFilter::ReceiverSetDispatchFilter(
    ReceiverSetEntry entry,
    std::unique_ptr<ReceiverSetDispatchFilter> next)
    : entry_(entry), next_(std::move(next)) {}

ReceiverSetDispatchFilter::~ReceiverSetDispatchFilter() = default;

bool ReceiverSetDispatchFilter::BeforeDispatch(Message* message) {
  for (ReceiverSetDispatchFilter* link = this; link; link = link->next_.get()) {
    link->entry_.state->current_context = link->entry_.binding->GetContext();
    link->entry_.state->current_receiver_id = link->entry_.receiver_id;
  }
  return true;
}

void ReceiverSetDispatchFilter::AfterDispatch(Message* message, bool accepted) {
  for (ReceiverSetDispatchFilter* link = this; link; link = link->next_.get()) {
    // Null and 0 are also the state's initial values, meaning no dispatch.
    link->entry_.state->current_context = nullptr;
    link->entry_.state->current_receiver_id = 0;
  }
}

}  // namespace mojo
