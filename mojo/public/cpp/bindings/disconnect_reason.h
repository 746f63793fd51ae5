// Why an endpoint was closed: travels with the endpoint-closed notification
// to the peer's endpoint client.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_DISCONNECT_REASON_H_
#define MOJO_PUBLIC_CPP_BINDINGS_DISCONNECT_REASON_H_

#include <stdint.h>

#include <string>

namespace mojo {

struct DisconnectReason {
  uint32_t custom_reason = 0;
  std::string description;

  bool operator==(const DisconnectReason&) const = default;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_DISCONNECT_REASON_H_
