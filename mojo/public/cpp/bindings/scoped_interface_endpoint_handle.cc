#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include <utility>

namespace mojo {

class ScopedInterfaceEndpointHandle::State
    : public base::ThreadSafeRefCounted<State> {
 public:
  State() = default;
  State(InterfaceId id, base::SharedRef<AssociatedGroupController> controller)
      : id_(id), controller_(std::move(controller)) {}

  InterfaceId id() const { return id_; }
  AssociatedGroupController* controller() const { return controller_.get(); }

  // Gives an unassociated state its endpoint.
  bool Associate(InterfaceId id,
                 base::SharedRef<AssociatedGroupController> controller) {
    if (IsValidInterfaceId(id_))
      return false;
    id_ = id;
    controller_ = std::move(controller);
    return true;
  }

  void Close(const std::optional<DisconnectReason>& reason) {
    if (!IsValidInterfaceId(id_))
      return;
    const InterfaceId id = std::exchange(id_, kInvalidInterfaceId);
    // The state keeps its own reference; this one outlives the call.
    base::SharedRef<AssociatedGroupController> controller = controller_;
    if (controller)
      controller->CloseEndpointHandle(id, reason);
  }

 private:
  friend class base::ThreadSafeRefCounted<State>;
  ~State() = default;

  InterfaceId id_ = kInvalidInterfaceId;
  base::SharedRef<AssociatedGroupController> controller_;
};

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle()
    : state_(base::MakeSharedRef<State>()) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    InterfaceId id,
    base::SharedRef<AssociatedGroupController> controller)
    : state_(base::MakeSharedRef<State>(id, std::move(controller))) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    ScopedInterfaceEndpointHandle&& other) noexcept
    : state_(std::exchange(other.state_, base::MakeSharedRef<State>())) {}

ScopedInterfaceEndpointHandle& ScopedInterfaceEndpointHandle::operator=(
    ScopedInterfaceEndpointHandle&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::exchange(other.state_, base::MakeSharedRef<State>());
  }
  return *this;
}

ScopedInterfaceEndpointHandle::~ScopedInterfaceEndpointHandle() {
  state_->Close(std::nullopt);
}

bool ScopedInterfaceEndpointHandle::IsValid() const {
  return IsValidInterfaceId(state_->id());
}

InterfaceId ScopedInterfaceEndpointHandle::id() const {
  return state_->id();
}

AssociatedGroupController* ScopedInterfaceEndpointHandle::group_controller()
    const {
  return state_->controller();
}

void ScopedInterfaceEndpointHandle::reset() {
  ResetInternal(std::nullopt);
}

void ScopedInterfaceEndpointHandle::ResetWithReason(
    uint32_t custom_reason,
    const std::string& description) {
  ResetInternal(DisconnectReason{custom_reason, description});
}

void ScopedInterfaceEndpointHandle::ResetInternal(
    const std::optional<DisconnectReason>& reason) {
  state_->Close(reason);
  state_ = base::MakeSharedRef<State>();
}

ScopedInterfaceEndpointHandle
AssociatedGroupController::CreateScopedInterfaceEndpointHandle(InterfaceId id) {
  return ScopedInterfaceEndpointHandle(
      id, base::SharedRef<AssociatedGroupController>(this));
}

bool AssociatedGroupController::NotifyAssociation(
    ScopedInterfaceEndpointHandle* handle,
    InterfaceId id) {
  return handle->state_->Associate(
      id, base::SharedRef<AssociatedGroupController>(this));
}

}  // namespace mojo
