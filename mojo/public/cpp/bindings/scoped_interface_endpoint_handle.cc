/*
 * Keeps each handle's endpoint in a reference-counted state, so that two handles awaiting an id
 * can reach each other even as the handle objects move. NotifyAssociation settles such a pair by
 * giving the id and controller to the peer of the handle passed in. Closing goes one of two ways:
 * a pending state tells its peer directly, and an associated one tells its controller. One static
 * lock guards the links between pairs, and it is released before a controller is told of a close.
 * A controller whose last reference goes is deleted on its own task runner's sequence where that
 * can be done.
 */
#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"

namespace mojo {

// The shared part of a handle. The two states of a pending pair hold references to each other, a
// cycle that Associate or Close must break before either can be freed.
class ScopedInterfaceEndpointHandle::State
    : public base::ThreadSafeRefCounted<State> {
 public:
  State() = default;
  State(InterfaceId id, base::SharedRef<AssociatedGroupController> controller)
      : id_(id), controller_(std::move(controller)) {}

  static void MakePendingPair(State* a, State* b) {
    base::AutoLock lock(PairLock());
    a->pending_ = b->pending_ = true;
    a->peer_ = base::SharedRef<State>(b);
    b->peer_ = base::SharedRef<State>(a);
  }

  InterfaceId id() const { return id_; }
  AssociatedGroupController* controller() const { return controller_.get(); }
  bool pending() const {
    base::AutoLock lock(PairLock());
    return pending_;
  }
  std::optional<DisconnectReason> peer_reason() const {
    base::AutoLock lock(PairLock());
    return peer_reason_;
  }

  // A plain unassociated state takes the endpoint itself; a pending one
  // hands it to its peer and leaves nothing to close. False when the state
  // already names an endpoint or its pending peer is closed.
  bool Associate(InterfaceId id,
                 base::SharedRef<AssociatedGroupController> controller) {
    // Declared outside the lock's scope so that this reference is dropped after unlocking; if it
    // is the last one, the peer state is destroyed then.
    base::SharedRef<State> peer;
    {
      base::AutoLock lock(PairLock());
      if (!pending_) {
        if (IsValidInterfaceId(id_))
          return false;
        id_ = id;
        controller_ = std::move(controller);
        return true;
      }
      // A peer that closed earlier leaves this state pending with no peer to take the id, so this
      // must be caught before peer_ is used.
      if (peer_closed_)
        return false;
      peer = std::move(peer_);
      pending_ = false;
      peer->peer_.reset();
      peer->pending_ = false;
      peer->id_ = id;
      peer->controller_ = std::move(controller);
    }
    return true;
  }

  void Close(const std::optional<DisconnectReason>& reason) {
    {
      base::AutoLock lock(PairLock());
      if (pending_) {
        pending_ = false;
        // Null when the peer closed first: its Close cleared this link but left pending_ set here.
        if (peer_) {
          peer_->peer_closed_ = true;
          peer_->peer_reason_ = reason;
          peer_->peer_.reset();
        }
        peer_.reset();
        return;
      }
    }
    if (!IsValidInterfaceId(id_))
      return;
    // Clearing the id first makes a second Close return early, so the controller hears of an
    // endpoint once.
    const InterfaceId id = std::exchange(id_, kInvalidInterfaceId);
    // The state keeps its own reference; this one outlives the call.
    base::SharedRef<AssociatedGroupController> controller = controller_;
    if (controller)
      controller->CloseEndpointHandle(id, reason);
  }

 private:
  friend class base::ThreadSafeRefCounted<State>;
  ~State() = default;

  // Pending pairs are rare: one lock serves them all.
  static base::Lock& PairLock() {
    static base::Lock lock;
    return lock;
  }

  InterfaceId id_ = kInvalidInterfaceId;
  base::SharedRef<AssociatedGroupController> controller_;
  bool pending_ = false;
  bool peer_closed_ = false;
  std::optional<DisconnectReason> peer_reason_;
  base::SharedRef<State> peer_;
};

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle()
    : state_(base::MakeSharedRef<State>()) {}

ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    InterfaceId id,
    base::SharedRef<AssociatedGroupController> controller)
    : state_(base::MakeSharedRef<State>(id, std::move(controller))) {}

// Leaving a new state in the source keeps its state_ non-null, which the other methods rely on.
ScopedInterfaceEndpointHandle::ScopedInterfaceEndpointHandle(
    ScopedInterfaceEndpointHandle&& other) noexcept
    : state_(std::exchange(other.state_, base::MakeSharedRef<State>())) {}

ScopedInterfaceEndpointHandle& ScopedInterfaceEndpointHandle::operator=(
    ScopedInterfaceEndpointHandle&& other) noexcept {
  // Without this check, self-assignment would close the endpoint it was meant to keep.
  if (this != &other) {
    reset();
    state_ = std::exchange(other.state_, base::MakeSharedRef<State>());
  }
  return *this;
}

ScopedInterfaceEndpointHandle::~ScopedInterfaceEndpointHandle() {
  state_->Close(std::nullopt);
}

void ScopedInterfaceEndpointHandle::CreatePairPendingAssociation(
    ScopedInterfaceEndpointHandle* handle0,
    ScopedInterfaceEndpointHandle* handle1) {
  handle0->reset();
  handle1->reset();
  State::MakePendingPair(handle0->state_.get(), handle1->state_.get());
}

bool ScopedInterfaceEndpointHandle::pending_association() const {
  return state_->pending();
}

std::optional<DisconnectReason>
ScopedInterfaceEndpointHandle::disconnect_reason() const {
  return state_->peer_reason();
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
  // The closed state is replaced, not reused: it may still carry a peer's reason or closed mark,
  // which a new pairing must not inherit.
  state_->Close(reason);
  state_ = base::MakeSharedRef<State>();
}

ScopedInterfaceEndpointHandle
AssociatedGroupController::CreateScopedInterfaceEndpointHandle(InterfaceId id) {
  return ScopedInterfaceEndpointHandle(
      id, base::SharedRef<AssociatedGroupController>(this));
}

void AssociatedGroupControllerTraits::Destruct(
    const AssociatedGroupController* controller) {
  const base::SharedRef<base::SequenceTaskRunner>& runner =
      controller->task_runner();
  // Posts the deletion when called on another sequence. With no runner, or when the post is
  // refused, the controller is deleted here instead of leaking.
  if (runner && !runner->RunsTasksInCurrentSequence() &&
      runner->PostNonNestableTask(
          base::Location("Release", __FILE__, __LINE__),
          base::BindOnce(&AssociatedGroupControllerTraits::DeleteNow,
                         static_cast<const void*>(controller)))) {
    return;
  }
  DeleteNow(controller);
}

void AssociatedGroupControllerTraits::DeleteNow(const void* controller) {
  delete static_cast<const AssociatedGroupController*>(controller);
}

// With a pending pair h0 and h1, passing h0 and id 9 makes h1 name endpoint 9, while h0 ends up
// neither pending nor valid and has nothing to close later.
bool AssociatedGroupController::NotifyAssociation(
    ScopedInterfaceEndpointHandle* handle,
    InterfaceId id) {
  return handle->state_->Associate(
      id, base::SharedRef<AssociatedGroupController>(this));
}

}  // namespace mojo
