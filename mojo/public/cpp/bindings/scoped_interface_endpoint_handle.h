// Names one interface endpoint of a router: an interface id and the group
// controller that owns it. Closing the handle tells the router that the
// local endpoint is gone, optionally with a reason for the peer. Handles
// made as a pending pair have no id yet: when one of them is sent, the
// router gives the other the id it allocates.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/memory/ref_counted.h"
#include "mojo/public/cpp/bindings/associated_group_controller.h"
#include "mojo/public/cpp/bindings/disconnect_reason.h"
#include "mojo/public/cpp/bindings/interface_id.h"

namespace mojo {

class ScopedInterfaceEndpointHandle {
 public:
  // An empty handle: invalid id, no controller.
  ScopedInterfaceEndpointHandle();
  // The source keeps a fresh empty state, so it stays usable.
  ScopedInterfaceEndpointHandle(ScopedInterfaceEndpointHandle&& other) noexcept;
  ScopedInterfaceEndpointHandle& operator=(
      ScopedInterfaceEndpointHandle&& other) noexcept;
  ScopedInterfaceEndpointHandle(const ScopedInterfaceEndpointHandle&) = delete;
  ScopedInterfaceEndpointHandle& operator=(
      const ScopedInterfaceEndpointHandle&) = delete;
  // Closes without a reason.
  ~ScopedInterfaceEndpointHandle();

  // Two handles waiting for an id; closing one tells the other why.
  static void CreatePairPendingAssociation(
      ScopedInterfaceEndpointHandle* handle0,
      ScopedInterfaceEndpointHandle* handle1);

  bool IsValid() const;
  bool pending_association() const;
  // The reason the pending peer was closed with, if it was.
  std::optional<DisconnectReason> disconnect_reason() const;
  InterfaceId id() const;
  AssociatedGroupController* group_controller() const;

  void reset();
  void ResetWithReason(uint32_t custom_reason, const std::string& description);

 private:
  friend class AssociatedGroupController;
  class State;

  ScopedInterfaceEndpointHandle(
      InterfaceId id,
      base::SharedRef<AssociatedGroupController> controller);

  void ResetInternal(const std::optional<DisconnectReason>& reason);

  base::SharedRef<State> state_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_SCOPED_INTERFACE_ENDPOINT_HANDLE_H_
