/*
 * Makes a trap in a local handle and swaps it in only after success; a zero handle has nothing to
 * close.
 */
#include "mojo/public/cpp/system/trap.h"

#include "mojo/public/c/system/thunks.h"

namespace mojo {

MojoResult CreateTrap(MojoTrapEventHandler handler, MojoHandle* trap) {
  MojoHandle created = 0;
  const MojoResult result = MojoCreateTrap(handler, nullptr, &created);
  if (result != MOJO_RESULT_OK)
    return result;
  if (*trap)
    MojoClose(*trap);
  *trap = created;
  return MOJO_RESULT_OK;
}

}  // namespace mojo
