/*
 * Sends and accepts invitations, which carry message pipes to another process over a platform
 * channel endpoint. A PendingInvitation owns its core handle; pipes are attached by name first,
 * then Send packs process, endpoint and options into records and gives the invitation up.
 * SendInvitation and AcceptInvitation do this for the isolated kind, with a single pipe that both
 * sides name `kIsolatedPipeName`, and return that pipe or 0. PeerConnection sends under one random
 * connection name.
 */
#include "mojo/public/cpp/system/invitation.h"

#include <string.h>

#include <memory>
#include <utility>

#include "base/check.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/system/platform_handle.h"

namespace mojo {

namespace {

// What the core hands an invitation's error handler.
struct InvitationErrorDetails {
  uint32_t struct_size;
  uint32_t error_message_length;
  const char* error_message;
  uint32_t flags;
  uint32_t reserved;
};
// 4 + 4 + 8 + 4 + 4 bytes with 8-byte pointers; a 32-bit build would give 20 and stop here.
static_assert(sizeof(InvitationErrorDetails) == 24);
// The core is done with the handler: its context may go.
constexpr uint32_t kErrorDetailsFlagDisconnected = 1;

void RunErrorCallback(uintptr_t context, const void* raw_details) {
  auto* callback = reinterpret_cast<PendingInvitation::ErrorCallback*>(context);
  const auto* details = static_cast<const InvitationErrorDetails*>(raw_details);
  // A report with a message leaves the callback in place, as more may follow. Only a call without
  // one, flagged as disconnected, frees it.
  if (!details->error_message) {
    if (details->flags & kErrorDetailsFlagDisconnected) {
      delete callback;
    }
    return;
  }
  (*callback)(
      std::string(details->error_message, details->error_message_length));
}

// The endpoint's handle as a handle record; kind none is a caller's fault.
SystemPlatformHandle ToHandleRecord(PlatformChannelEndpoint endpoint) {
  PlatformHandle handle = endpoint.TakePlatformHandle();
  CHECK(handle.type() != PlatformHandle::Type::kNone);
  SystemPlatformHandle record;
  handle.ToSystemPlatformHandle(&record);
  return record;
}

}  // namespace

PendingInvitation::PendingInvitation() {
  if (MojoCreateInvitation(nullptr, &handle_) != MOJO_RESULT_OK) {
    // 0 means nothing owned, which the destructor and the move assignment test before closing.
    handle_ = 0;
  }
}

PendingInvitation::PendingInvitation(PendingInvitation&& other) noexcept
    : extra_flags_(other.extra_flags_),
      handle_(std::exchange(other.handle_, 0)) {}

PendingInvitation& PendingInvitation::operator=(
    PendingInvitation&& other) noexcept {
  if (this != &other) {
    // The invitation held so far is closed, or its handle would be lost; a self-move must not get
    // here, as it would close its own.
    if (handle_) {
      MojoClose(handle_);
    }
    extra_flags_ = other.extra_flags_;
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

PendingInvitation::~PendingInvitation() {
  if (handle_) {
    MojoClose(handle_);
  }
}

MojoHandle PendingInvitation::AttachPipe(uint64_t name) {
  uint8_t bytes[sizeof(name)];
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    // Lowest byte first, whatever the machine: 0x0102 becomes 02 01 and six zero bytes. The other
    // side must extract with the same eight bytes.
    bytes[i] = static_cast<uint8_t>(name >> (8 * i));
  }
  MojoHandle pipe = 0;
  if (MojoAttachMessagePipeToInvitation(handle_, bytes, sizeof(bytes), nullptr,
                                        &pipe) != MOJO_RESULT_OK) {
    return 0;
  }
  return pipe;
}

MojoHandle PendingInvitation::AttachPipe(std::string_view name) {
  MojoHandle pipe = 0;
  if (MojoAttachMessagePipeToInvitation(handle_, name.data(),
                                        static_cast<uint32_t>(name.size()),
                                        nullptr, &pipe) != MOJO_RESULT_OK) {
    return 0;
  }
  return pipe;
}

MojoResult PendingInvitation::Send(PendingInvitation invitation,
                                   base::ProcessHandle process,
                                   PlatformChannelEndpoint endpoint,
                                   ErrorCallback error_callback,
                                   uint32_t flags,
                                   std::string_view connection_name) {
  InvitationProcessRecord process_record;
  process_record.process = reinterpret_cast<uintptr_t>(process);
  const SystemPlatformHandle handle_record =
      ToHandleRecord(std::move(endpoint));
  InvitationTransportEndpoint transport;
  // Points at a local record, which has to last until the send call returns.
  transport.platform_handles = &handle_record;
  SendInvitationOptions options;
  options.flags = flags;
  if (flags & kSendInvitationFlagIsolated) {
    options.isolated_connection_name = connection_name.data();
    options.isolated_connection_name_length =
        static_cast<uint32_t>(connection_name.size());
  }
  // The core owns the copy from here and frees it through the handler.
  MojoInvitationErrorHandler handler = nullptr;
  uintptr_t context = 0;
  if (error_callback) {
    handler = &RunErrorCallback;
    context = reinterpret_cast<uintptr_t>(
        new ErrorCallback(std::move(error_callback)));
  }
  const MojoResult result = MojoSendInvitation(
      invitation.handle_, process ? &process_record : nullptr, &transport,
      handler, context, &options);
  // On failure the pipe end may already have gone with a transport the core
  // began, so it is never closed here: a refusal of well-formed records
  // before that point leaves it open, never closed twice.
  if (result == MOJO_RESULT_OK) {
    // The core has taken the invitation, so the destructor must not close it. After a failure the
    // handle stays set and is closed as the parameter goes.
    invitation.handle_ = 0;
  }
  return result;
}

MojoHandle SendInvitation(PlatformChannelEndpoint endpoint,
                          std::string_view connection_name,
                          base::ProcessHandle process,
                          uint32_t extra_flags) {
  PendingInvitation invitation;
  const MojoHandle pipe = invitation.AttachPipe(
      std::string_view(reinterpret_cast<const char*>(kIsolatedPipeName),
                       sizeof(kIsolatedPipeName)));
  if (!pipe) {
    return 0;
  }
  if (PendingInvitation::Send(std::move(invitation), process,
                              std::move(endpoint), nullptr,
                              extra_flags | kSendInvitationFlagIsolated,
                              connection_name) != MOJO_RESULT_OK) {
    // The local end of the message pipe is still held here after a failed send; after a success it
    // belongs to the caller.
    MojoClose(pipe);
    return 0;
  }
  return pipe;
}

MojoHandle AcceptInvitation(PlatformChannelEndpoint endpoint) {
  const SystemPlatformHandle handle_record =
      ToHandleRecord(std::move(endpoint));
  InvitationTransportEndpoint transport;
  transport.platform_handles = &handle_record;
  AcceptInvitationOptions options;
  options.flags = kAcceptInvitationFlagIsolated;
  MojoHandle invitation = 0;
  // The core refuses only records it cannot make a transport of.
  if (MojoAcceptInvitation(&transport, &options, &invitation) !=
      MOJO_RESULT_OK) {
    return 0;
  }
  MojoHandle pipe = 0;
  if (MojoExtractMessagePipeFromInvitation(invitation, kIsolatedPipeName,
                                           sizeof(kIsolatedPipeName), nullptr,
                                           &pipe) != MOJO_RESULT_OK) {
    pipe = 0;
  }
  // The extracted pipe is a handle of its own and outlives the invitation, which is closed whether
  // or not the extraction worked.
  MojoClose(invitation);
  return pipe;
}

// `name_` is made from `token_`, so the class must declare `token_` first: members are initialised
// in declaration order, not in the order written here.
PeerConnection::PeerConnection()
    : token_(base::RandomToken::Create()), name_(token_.ToString()) {}

// Both sides send with the same name, as the test worker does when it joins, instead of one
// sending and one accepting.
MojoHandle PeerConnection::Connect(PlatformChannelEndpoint endpoint) {
  return SendInvitation(std::move(endpoint), name_, nullptr, 0);
}

MojoHandle PeerConnection::Connect(PlatformChannelEndpoint endpoint,
                                   const base::Process& process,
                                   uint32_t extra_flags) {
  // An invalid process is passed as null, and Send then gives the core no process record.
  return SendInvitation(std::move(endpoint), name_,
                        process.IsValid() ? process.Handle() : nullptr,
                        extra_flags);
}

}  // namespace mojo
