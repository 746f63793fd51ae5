// Owners of one pipe end: the client or either end of a channel
// (PlatformChannelEndpoint) and a named server's pipe instance
// (PlatformChannelServerEndpoint). Distinct types, so that a server instance
// never passes for a connected end.
#ifndef MOJO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
#define MOJO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_

#include <utility>

#include "mojo/public/cpp/system/platform_handle.h"

namespace mojo {

namespace internal {

template <int kKind>
class PipeEndpoint {
 public:
  PipeEndpoint() = default;
  explicit PipeEndpoint(PlatformHandle handle) : handle_(std::move(handle)) {}
  // The source becomes invalid; a handle this one held is closed first.
  PipeEndpoint(PipeEndpoint&&) noexcept = default;
  PipeEndpoint& operator=(PipeEndpoint&&) noexcept = default;
  PipeEndpoint(const PipeEndpoint&) = delete;
  PipeEndpoint& operator=(const PipeEndpoint&) = delete;
  ~PipeEndpoint() = default;

  bool is_valid() const { return handle_.is_valid(); }
  const PlatformHandle& platform_handle() const { return handle_; }
  // The endpoint becomes invalid.
  PlatformHandle TakePlatformHandle() { return std::move(handle_); }
  // Closes a held handle; the kind becomes none.
  void reset() { handle_ = PlatformHandle(); }

 private:
  PlatformHandle handle_;
};

}  // namespace internal

using PlatformChannelEndpoint = internal::PipeEndpoint<0>;
using PlatformChannelServerEndpoint = internal::PipeEndpoint<1>;

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_PLATFORM_PLATFORM_CHANNEL_ENDPOINT_H_
