// Creation of the traps through which the IPC core reports state changes of
// handles: watchers, waits and the sync wait set all make theirs here.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_TRAP_H_
#define MOJO_PUBLIC_CPP_SYSTEM_TRAP_H_

#include "mojo/public/c/system/types.h"

namespace mojo {

// On success closes the trap held in `*trap` and stores the new one; on
// failure answers the core's result and leaves `*trap` alone.
MojoResult CreateTrap(MojoTrapEventHandler handler, MojoHandle* trap);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_TRAP_H_
