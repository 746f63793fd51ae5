/*
 * Closes the portal still held at destruction; zero, left by TakePortal(), is skipped.
 */
#include "mojo/core/ipcz_driver/portal_holder.h"

#include "mojo/core/core_ipcz.h"

namespace mojo::core {

PortalHolder::~PortalHolder() {
  if (portal_)
    Ipcz().Close(portal_, 0, nullptr);
}

}  // namespace mojo::core
