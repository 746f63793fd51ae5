// How two processes first connect: up to seven named message pipes ride
// on an invitation sent over one end of a platform channel, and the
// process holding the other end accepts it and extracts the pipes by the
// same names. Sending and accepting each connect the process's node over a
// transport made on the channel; the pipes become the connection's initial
// portals.
#ifndef MOJO_CORE_IPCZ_DRIVER_INVITATION_H_
#define MOJO_CORE_IPCZ_DRIVER_INVITATION_H_

#include <windows.h>

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <span>

#include "base/process/process.h"
#include "ipc_core/ref.h"
#include "mojo/core/driver_object.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/scoped_ipcz_handle.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

// What slots 40 and 41 are given for the channel end.
struct TransportEndpointRecord {
  uint32_t size;
  uint32_t type;
  uint32_t num_platform_handles;
  uint32_t reserved;
  const void* platform_handles;  // PlatformHandleRecords
};
static_assert(sizeof(TransportEndpointRecord) == 24);

// One handle of an endpoint record.
struct PlatformHandleRecord {
  uint32_t size;
  uint32_t kind;
  uint64_t value;
};
static_assert(sizeof(PlatformHandleRecord) == 16);
inline constexpr uint32_t kPlatformHandleKindWindows = 3;

struct ProcessHandleRecord {
  uint32_t size;
  uint32_t reserved;
  uint64_t value;
};
static_assert(sizeof(ProcessHandleRecord) == 16);

// Send flags.
inline constexpr uint32_t kSendInvitationIsolated = 1;
inline constexpr uint32_t kSendInvitationCheckHandleTypes = 2;
inline constexpr uint32_t kSendInvitationPeerTrusted = 4;
inline constexpr uint32_t kSendInvitationShareBroker = 8;
// Accept flags.
inline constexpr uint32_t kAcceptInvitationIsolated = 1;
inline constexpr uint32_t kAcceptInvitationLeakChannel = 2;
inline constexpr uint32_t kAcceptInvitationTrustedByPeer = 4;
inline constexpr uint32_t kAcceptInvitationInheritBroker = 8;

class Invitation : public DriverObject {
 public:
  static constexpr size_t kMaxSlots = 7;

  static ipcz::Ref<Invitation> Create();

  // A 4- or 8-byte name whose first u32 is below 7 names that slot; every
  // other name slot 0.
  static size_t SlotForName(std::span<const uint8_t> name);

  MojoResult Attach(std::span<const uint8_t> name, MojoHandle* pipe);
  MojoResult Extract(std::span<const uint8_t> name, MojoHandle* pipe);
  // On 0 the attachments have gone into the connection.
  MojoResult Send(const ProcessHandleRecord* process,
                  const TransportEndpointRecord* endpoint,
                  TransportErrorHandler error_handler,
                  uintptr_t error_handler_context,
                  const void* options);
  // A boxed, accepted invitation in `*invitation`, or 3 and nothing.
  static MojoResult Accept(const TransportEndpointRecord* endpoint,
                           const void* options,
                           MojoHandle* invitation);

 private:
  Invitation();
  ~Invitation() override;

  std::array<ScopedIpczHandle, kMaxSlots> slots_;
  uint64_t attached_ = 0;
  uint64_t highest_slot_ = 0;
};

// The process at the other end of a named pipe, opened for handle
// duplication; empty when it cannot be found or is this process.
base::Process GetPeerProcessFromPipe(HANDLE pipe);

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_INVITATION_H_
