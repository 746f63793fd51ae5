// A connected pair of overlapped duplex pipe ends, for a channel between
// two nodes.
#ifndef MOJO_CORE_PLATFORM_CHANNEL_H_
#define MOJO_CORE_PLATFORM_CHANNEL_H_

#include <utility>

#include "base/win/scoped_handle.h"

namespace mojo::core {

// Both ends invalid when the system refuses. Neither is inheritable.
std::pair<base::win::ScopedHandle, base::win::ScopedHandle>
CreatePlatformChannel();

}  // namespace mojo::core

#endif  // MOJO_CORE_PLATFORM_CHANNEL_H_
