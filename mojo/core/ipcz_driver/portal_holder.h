// Shared ownership of a data-pipe end's control portal: the end and every
// operation in flight hold a reference, so a close on another thread cannot
// free the portal under a flush or a notification. The last reference
// closes the portal.
#ifndef MOJO_CORE_IPCZ_DRIVER_PORTAL_HOLDER_H_
#define MOJO_CORE_IPCZ_DRIVER_PORTAL_HOLDER_H_

#include <utility>

#include "ipc_core/handle_object.h"
#include "ipc_core/ref.h"

namespace mojo::core {

class PortalHolder : public ipcz::RefCounted {
 public:
  explicit PortalHolder(ipcz::IpczHandle portal) : portal_(portal) {}

  ipcz::IpczHandle portal() const { return portal_; }
  // Moves the portal out; the holder then closes nothing.
  ipcz::IpczHandle TakePortal() { return std::exchange(portal_, 0); }

 private:
  ~PortalHolder() override;

  ipcz::IpczHandle portal_;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_PORTAL_HOLDER_H_
