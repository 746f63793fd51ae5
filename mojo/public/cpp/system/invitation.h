// How two processes get their first message pipe: an invitation with one
// attached pipe goes over one end of a channel (or of an accepted named
// pipe), the process at the other end accepts it and extracts the pipe.
// PeerConnection is the symmetric form over named pipes: each side sends an
// isolated invitation under one connection name.
#ifndef MOJO_PUBLIC_CPP_SYSTEM_INVITATION_H_
#define MOJO_PUBLIC_CPP_SYSTEM_INVITATION_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/process/process.h"
#include "base/random_token.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"

namespace mojo {

// Send flags.
// The connection is isolated, named by its connection name.
inline constexpr uint32_t kSendInvitationFlagIsolated = 1;
// The invited process is untrusted: handles sent to it are checked by type,
// and handles it sends are only ever taken out of its own process.
inline constexpr uint32_t kSendInvitationFlagUntrusted = 2;
// Accept flags.
inline constexpr uint32_t kAcceptInvitationFlagIsolated = 1;

// The records the core's invitation entries read; each starts with its own
// size.
struct InvitationProcessRecord {
  uint32_t struct_size = sizeof(InvitationProcessRecord);
  uint32_t reserved = 0;
  uint64_t process = 0;
};
static_assert(sizeof(InvitationProcessRecord) == 16);

struct InvitationTransportEndpoint {
  uint32_t struct_size = sizeof(InvitationTransportEndpoint);
  uint32_t type = 0;  // 0: a channel
  uint32_t num_platform_handles = 1;
  uint32_t reserved = 0;
  const void* platform_handles = nullptr;  // SystemPlatformHandle records
};
static_assert(sizeof(InvitationTransportEndpoint) == 24);

struct SendInvitationOptions {
  uint32_t struct_size = sizeof(SendInvitationOptions);
  uint32_t flags = 0;
  const char* isolated_connection_name = nullptr;
  uint32_t isolated_connection_name_length = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(SendInvitationOptions) == 24);

struct AcceptInvitationOptions {
  uint32_t struct_size = sizeof(AcceptInvitationOptions);
  uint32_t flags = 0;
};
static_assert(sizeof(AcceptInvitationOptions) == 8);

// The name of the one pipe of an isolated invitation: four zero bytes.
inline constexpr uint8_t kIsolatedPipeName[4] = {0, 0, 0, 0};

class PendingInvitation {
 public:
  using ErrorCallback = std::function<void(const std::string&)>;

  // A new invitation of the core; extra flags 0.
  PendingInvitation();
  PendingInvitation(PendingInvitation&& other) noexcept;
  PendingInvitation& operator=(PendingInvitation&& other) noexcept;
  PendingInvitation(const PendingInvitation&) = delete;
  PendingInvitation& operator=(const PendingInvitation&) = delete;
  // Closes an invitation that was not sent.
  ~PendingInvitation();

  uint32_t extra_flags() const { return extra_flags_; }
  void set_extra_flags(uint32_t flags) { extra_flags_ = flags; }
  MojoHandle handle() const { return handle_; }

  // The local end of a new pipe attached under the name: a number by its
  // eight bytes, least significant first, or a text by its bytes. 0 when
  // the core refused.
  MojoHandle AttachPipe(uint64_t name);
  MojoHandle AttachPipe(std::string_view name);

  // Sends `invitation` over `endpoint` to `process` (may be null) with
  // `flags`; the connection name travels only with the isolated flag. An
  // endpoint of kind none ends the process. The invitation is consumed
  // whatever the outcome; the result is the core's.
  static MojoResult Send(PendingInvitation invitation,
                         base::ProcessHandle process,
                         PlatformChannelEndpoint endpoint,
                         ErrorCallback error_callback,
                         uint32_t flags,
                         std::string_view connection_name);

 private:
  uint32_t extra_flags_ = 0;
  MojoHandle handle_ = 0;
};

// An isolated invitation with one pipe over `endpoint`; the local end of the
// pipe, or 0 when the send failed. The extra flags get the isolated flag
// added.
MojoHandle SendInvitation(PlatformChannelEndpoint endpoint,
                          std::string_view connection_name,
                          base::ProcessHandle process,
                          uint32_t extra_flags);

// Accepts an isolated invitation arriving on `endpoint` and extracts its
// pipe; 0 when the accept was refused. An endpoint of kind none ends the
// process.
MojoHandle AcceptInvitation(PlatformChannelEndpoint endpoint);

// The symmetric connection of two processes over a named pipe, named by a
// random token made at construction. Destroying it sends nothing.
class PeerConnection {
 public:
  PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  ~PeerConnection() = default;

  const std::string& connection_name() const { return name_; }

  MojoHandle Connect(PlatformChannelEndpoint endpoint);
  MojoHandle Connect(PlatformChannelEndpoint endpoint,
                     const base::Process& process,
                     uint32_t extra_flags);

 private:
  const base::RandomToken token_;
  const std::string name_;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_SYSTEM_INVITATION_H_
