/*
 * Binds a component to its operation by keeping a reference to the update context, not a copy, so
 * the context has to outlive the component.
 */
#include "components/update_client/component.h"

#include "base/check.h"
#include "components/update_client/update_engine.h"

namespace update_client {

Component::Component(const UpdateContext& update_context, const std::string& id)
    : update_context_(update_context), id_(id) {
  CHECK(!id_.empty());
}

Component::~Component() = default;

std::string Component::session_id() const {
  return update_context_.session_id;
}

bool Component::is_foreground() const {
  return update_context_.is_foreground;
}

}  // namespace update_client
