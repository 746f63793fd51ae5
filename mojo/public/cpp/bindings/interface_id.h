// Interface ids: the endpoints of one pipe. Ids a router allocates carry the
// namespace bit exactly when the router was made with the namespace flag, so
// the two sides of a pipe never allocate the same id.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_ID_H_
#define MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_ID_H_

#include <stdint.h>

namespace mojo {

using InterfaceId = uint32_t;

inline constexpr InterfaceId kPrimaryInterfaceId = 0;
// No endpoint; also the id of every pipe control message.
inline constexpr InterfaceId kInvalidInterfaceId = 0xFFFFFFFF;
inline constexpr InterfaceId kInterfaceIdNamespaceBit = 0x80000000;

inline bool IsValidInterfaceId(InterfaceId id) {
  return id != kInvalidInterfaceId;
}

inline bool HasInterfaceIdNamespaceBitSet(InterfaceId id) {
  return (id & kInterfaceIdNamespaceBit) != 0;
}

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_ID_H_
