/*
 * Carries message pipes across the first connection between two processes. The sender attaches
 * pipes to numbered slots, each holding one portal of a fresh pair whose other portal goes to the
 * caller. `Send` and `Accept` both turn the endpoint's pipe into a transport, connect the node
 * over it, and join the connection's initial portals to the slots by index. Portal 0 is closed on
 * both sides, so slot i always goes with portal i + 1. After accepting, `Extract` moves the pipes
 * out one at a time.
 */
#include "mojo/core/ipcz_driver/invitation.h"

#include <string.h>

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/logging.h"
#include "base/win/scoped_handle.h"
#include "mojo/core/core_ipcz.h"

namespace mojo::core {

namespace {

// ipcz's connect flags.
constexpr uint32_t kConnectToBroker = 1;
// These are bits: the allocation delegate bit is added to one of the others, as in 1 | 8 = 9 for a
// connection to a broker from a node that does not allocate its own memory.
constexpr uint32_t kConnectInheritBroker = 2;
constexpr uint32_t kConnectShareBroker = 4;
constexpr uint32_t kConnectAllocationDelegate = 8;

// The node types and `check_handle_types` go into the transport's creation, the rest through
// setters straight afterwards. No field has a default, so whoever fills this must assign all of
// them.
struct TransportSettings {
  NodeType own_type;
  NodeType peer_type;
  bool leak_channel_on_close;
  bool peer_is_trusted;
  bool trusted_by_peer;
  bool check_handle_types;
};

// `size` is tested before the later fields are read, so a record that declares itself too short is
// refused first. More than one handle passes here and is turned down later by
// `MakeInvitationTransport`.
bool EndpointRecordIsUsable(const TransportEndpointRecord* endpoint) {
  return endpoint && endpoint->size >= sizeof(TransportEndpointRecord) &&
         endpoint->num_platform_handles != 0 && endpoint->platform_handles;
}

// The endpoint's one pipe handle, still owned by the record's writer.
HANDLE PeekEndpointHandle(const TransportEndpointRecord& endpoint) {
  // Only the first record is looked at, and nothing is taken from it. That lets callers peek once
  // to find the peer process and again to build the transport.
  const auto* record =
      static_cast<const PlatformHandleRecord*>(endpoint.platform_handles);
  if (record->size < sizeof(PlatformHandleRecord) ||
      record->kind != kPlatformHandleKindWindows) {
    return nullptr;
  }
  const HANDLE handle = reinterpret_cast<HANDLE>(record->value);
  return base::win::IsHandleValue(handle) ? handle : nullptr;
}

// Null (and the pipe handle left with the caller) unless the record names
// exactly one usable pipe handle, which the transport then owns.
ipcz::Ref<Transport> MakeInvitationTransport(
    const TransportEndpointRecord& endpoint,
    const TransportSettings& settings,
    base::Process process,
    TransportErrorHandler error_handler,
    uintptr_t error_handler_context) {
  if (endpoint.num_platform_handles != 1)
    return nullptr;
  const HANDLE pipe = PeekEndpointHandle(endpoint);
  if (!pipe)
    return nullptr;
  // Ownership of the pipe changes here, when the `ScopedHandle` is made. Both refusals come
  // earlier, so a null result means that the caller still has to close the pipe.
  ipcz::Ref<Transport> transport = Transport::Create(
      settings.own_type, settings.peer_type, base::win::ScopedHandle(pipe),
      std::move(process), settings.check_handle_types);
  transport->set_error_handler(error_handler, error_handler_context);
  transport->set_leak_channel_on_close(settings.leak_channel_on_close);
  transport->set_peer_is_trusted(settings.peer_is_trusted);
  transport->set_trusted_by_peer(settings.trusted_by_peer);
  return transport;
}

// The driver handle of a transport is its address, holding one reference.
ipcz::IpczDriverHandle ToDriverHandle(ipcz::Ref<Transport> transport) {
  // The step through `DriverObject*` matters: the driver casts the handle straight back to that
  // type, so the integer must be the base's address.
  return reinterpret_cast<ipcz::IpczDriverHandle>(
      static_cast<DriverObject*>(transport.release()));
}

}  // namespace

Invitation::Invitation() : DriverObject(DriverObjectType::kInvitation) {}

Invitation::~Invitation() = default;

ipcz::Ref<Invitation> Invitation::Create() {
  return ipcz::Ref<Invitation>::Adopt(new Invitation());
}

// The result is always below `kMaxSlots`, so callers index `slots_` unchecked. Only the first four
// bytes count: 5 gives slot 5 whatever an 8-byte name holds after it, while 7 or a three-byte name
// gives slot 0. Different names can thus meet in one slot, and a second `Attach` there answers
// that it already exists.
size_t Invitation::SlotForName(std::span<const uint8_t> name) {
  if (name.size() != 4 && name.size() != 8)
    return 0;
  uint32_t number;
  memcpy(&number, name.data(), sizeof(number));
  return number < kMaxSlots ? number : 0;
}

MojoResult Invitation::Attach(std::span<const uint8_t> name,
                              MojoHandle* pipe) {
  const size_t slot = SlotForName(name);
  if (slots_[slot].is_valid())
    return MOJO_RESULT_ALREADY_EXISTS;
  ipcz::IpczHandle kept = 0, given = 0;
  CHECK_EQ(Ipcz().OpenPortals(GetIpczNode(), 0, nullptr, &kept, &given),
           ipcz::IPCZ_RESULT_OK);
  slots_[slot] = ScopedIpczHandle(kept);
  *pipe = given;
  // The count and the highest slot together let `Send` notice gaps, in whatever order slots were
  // filled. Slots 0, 1 and 2 give 3 and 2, which fit; slots 0 and 2 give 2 and 2, which do not.
  highest_slot_ = std::max<uint64_t>(highest_slot_, slot);
  ++attached_;
  return MOJO_RESULT_OK;
}

MojoResult Invitation::Extract(std::span<const uint8_t> name,
                               MojoHandle* pipe) {
  // Taken by reference so that `release()` empties the stored slot; extracting the same name again
  // then answers not found.
  ScopedIpczHandle& slot = slots_[SlotForName(name)];
  if (!slot.is_valid())
    return MOJO_RESULT_NOT_FOUND;
  *pipe = slot.release();
  return MOJO_RESULT_OK;
}

// Checks the records and options, settles the connect flags, builds the transport, connects, and
// finally merges the attached pipes. The slots are untouched until the connection has succeeded,
// so an earlier return leaves the attachments in place.
MojoResult Invitation::Send(const ProcessHandleRecord* process_record,
                            const TransportEndpointRecord* endpoint,
                            TransportErrorHandler error_handler,
                            uintptr_t error_handler_context,
                            const void* options) {
  if (!EndpointRecordIsUsable(endpoint))
    return MOJO_RESULT_INVALID_ARGUMENT;
  if (options &&
      static_cast<const OptionsHeader*>(options)->struct_size < 24) {
    return MOJO_RESULT_INVALID_ARGUMENT;
  }
  base::Process process;
  if (process_record) {
    if (process_record->size < sizeof(ProcessHandleRecord))
      return MOJO_RESULT_INVALID_ARGUMENT;
    if (process_record->value) {
      // `base::Process` closes the handle it is given, so it gets a duplicate and the caller keeps
      // the original. A record whose value is 0 leaves `process` empty, and the pipe is asked
      // instead further down.
      HANDLE copy = nullptr;
      if (!::DuplicateHandle(::GetCurrentProcess(),
                             reinterpret_cast<HANDLE>(process_record->value),
                             ::GetCurrentProcess(), &copy, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
        return MOJO_RESULT_INVALID_ARGUMENT;
      }
      process = base::Process(copy);
    }
  }

  const uint32_t flags = OptionsFlags(options);
  const bool is_broker = GetNodeConfig().is_broker;
  uint32_t connect_flags = 0;
  // The cases are: a non-broker sharing its broker gives 4, any other non-broker 1, a broker 0,
  // and a broker sending an isolated invitation 1. Sharing is refused for a broker or together
  // with isolation.
  if (flags & kSendInvitationShareBroker) {
    if ((flags & kSendInvitationIsolated) || is_broker)
      return MOJO_RESULT_INVALID_ARGUMENT;
    connect_flags = kConnectShareBroker;
  } else if (!is_broker) {
    // Only a broker can meet another broker; our own callers know that.
    CHECK(!(flags & kSendInvitationIsolated));
    connect_flags = kConnectToBroker;
  } else {
    connect_flags = (flags & kSendInvitationIsolated) ? kConnectToBroker : 0;
  }
  if (!is_broker && !GetNodeConfig().allocates_own_memory)
    connect_flags |= kConnectAllocationDelegate;

  TransportSettings settings;
  settings.own_type = is_broker ? NodeType::kBroker : NodeType::kNonBroker;
  settings.peer_type = (is_broker && (flags & kSendInvitationIsolated))
                           ? NodeType::kBroker
                           : NodeType::kNonBroker;
  settings.leak_channel_on_close = false;
  settings.peer_is_trusted = flags & kSendInvitationPeerTrusted;
  settings.trusted_by_peer = true;
  settings.check_handle_types = flags & kSendInvitationCheckHandleTypes;

  // An isolated send without a process is a named server's client: the
  // server's process is opened only to take handles out of it, and ours are
  // left here for the server to take.
  const bool client_of_named_server =
      (flags & kSendInvitationIsolated) && !process_record;
  // Without a process handle, the peer is looked up from the pipe. This may also come back empty,
  // and the transport is then made with an empty process.
  if (!process.IsValid()) {
    if (const HANDLE pipe = PeekEndpointHandle(*endpoint))
      process = GetPeerProcessFromPipe(pipe);
  }
  ipcz::Ref<Transport> transport =
      MakeInvitationTransport(*endpoint, settings, std::move(process),
                              error_handler, error_handler_context);
  if (!transport)
    return MOJO_RESULT_INVALID_ARGUMENT;
  transport->set_push_handles_to_peer(!client_of_named_server);
  // The merge loop walks slots 0 to `attached_` - 1, so a gap would make it merge an empty slot
  // and leave a higher one behind.
  if (attached_ == 0 || attached_ != highest_slot_ + 1)
    return MOJO_RESULT_FAILED_PRECONDITION;

  ipcz::IpczHandle portals[kMaxSlots + 1] = {};
  // Asks for one portal more than there are attachments: with three, portals 1 to 3 meet slots 0
  // to 2, and portal 0 is closed unused.
  const ipcz::IpczResult result = Ipcz().ConnectNode(
      GetIpczNode(), ToDriverHandle(std::move(transport)), attached_ + 1,
      connect_flags, nullptr, portals);
  if (result != ipcz::IPCZ_RESULT_OK)
    return result;
  Ipcz().Close(portals[0], 0, nullptr);
  for (uint64_t i = 0; i < attached_; ++i) {
    // The merge takes over both portals, so the slot must let go of its handle without closing it.
    CHECK_EQ(Ipcz().MergePortals(slots_[i].get(), portals[i + 1], 0, nullptr),
             ipcz::IPCZ_RESULT_OK);
    (void)slots_[i].release();  // consumed by the merge
  }
  return MOJO_RESULT_OK;
}

MojoResult Invitation::Accept(const TransportEndpointRecord* endpoint,
                              const void* options,
                              MojoHandle* invitation_out) {
  if (!EndpointRecordIsUsable(endpoint))
    return MOJO_RESULT_INVALID_ARGUMENT;
  const uint32_t flags = OptionsFlags(options);
  const bool isolated = flags & kAcceptInvitationIsolated;
  const NodeConfig& config = GetNodeConfig();
  // Combinations only our own callers could get wrong.
  CHECK_EQ(isolated, config.is_broker != 0);
  CHECK(!(isolated && (flags & kAcceptInvitationInheritBroker)));

  ipcz::Ref<Invitation> invitation = Create();
  TransportSettings settings;
  settings.own_type = isolated ? NodeType::kBroker : NodeType::kNonBroker;
  settings.peer_type = NodeType::kBroker;
  settings.leak_channel_on_close = flags & kAcceptInvitationLeakChannel;
  settings.peer_is_trusted = true;
  settings.trusted_by_peer = flags & kAcceptInvitationTrustedByPeer;
  settings.check_handle_types = false;
  base::Process peer;
  // The peer's process is opened only when the peer is said to trust this one; otherwise the
  // transport gets an empty process.
  if (settings.trusted_by_peer) {
    if (const HANDLE pipe = PeekEndpointHandle(*endpoint))
      peer = GetPeerProcessFromPipe(pipe);
  }
  ipcz::Ref<Transport> transport = MakeInvitationTransport(
      *endpoint, settings, std::move(peer), nullptr, 0);
  // No transport is a failure, not an accepted invitation without pipes.
  if (!transport)
    return MOJO_RESULT_INVALID_ARGUMENT;

  uint32_t connect_flags =
      (flags & kAcceptInvitationInheritBroker) ? kConnectInheritBroker
                                               : kConnectToBroker;
  if (!config.allocates_own_memory)
    connect_flags |= kConnectAllocationDelegate;
  ipcz::IpczHandle portals[kMaxSlots + 1] = {};
  // Unlike `Send`, which returns a failed connect to its caller, this treats one as fatal. It
  // always asks for 8 portals, one for each of the seven slots and portal 0, however many pipes
  // the sender attached.
  CHECK_EQ(Ipcz().ConnectNode(GetIpczNode(),
                              ToDriverHandle(std::move(transport)),
                              kMaxSlots + 1, connect_flags, nullptr, portals),
           ipcz::IPCZ_RESULT_OK);
  Ipcz().Close(portals[0], 0, nullptr);
  for (size_t i = 0; i < kMaxSlots; ++i) {
    // `a` is kept for the slot and `b` is joined to the connection's portal, so `Extract` has a
    // local portal to hand out for every slot.
    ipcz::IpczHandle a = 0, b = 0;
    CHECK_EQ(Ipcz().OpenPortals(GetIpczNode(), 0, nullptr, &a, &b),
             ipcz::IPCZ_RESULT_OK);
    // A failing merge leaves slot i's pipe with its peer closed.
    if (Ipcz().MergePortals(portals[i + 1], b, 0, nullptr) !=
        ipcz::IPCZ_RESULT_OK) {
      // A refused merge consumed neither portal, so both are closed here; otherwise they would
      // leak and `a` would never learn that its peer is gone.
      Ipcz().Close(portals[i + 1], 0, nullptr);
      Ipcz().Close(b, 0, nullptr);
    }
    invitation->slots_[i] = ScopedIpczHandle(a);
  }
  // Every slot is filled by now, so the two counters describe a full invitation: 7 attached,
  // highest slot 6.
  invitation->attached_ = kMaxSlots;
  invitation->highest_slot_ = kMaxSlots - 1;
  *invitation_out = BoxDriverObject(std::move(invitation));
  return MOJO_RESULT_OK;
}

// Takes whichever end of the pipe is not this process. If this is process 100 and the pipe's
// client is 100 and its server 200, the answer is 200; with the roles swapped, the client is
// chosen. When both ends are in this process there is no peer and the result is empty.
base::Process GetPeerProcessFromPipe(HANDLE pipe) {
  ULONG client = 0, server = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &client)) {
    PLOG(ERROR) << "GetNamedPipeClientProcessId failed";
    return base::Process();
  }
  if (!::GetNamedPipeServerProcessId(pipe, &server)) {
    PLOG(ERROR) << "GetNamedPipeServerProcessId failed";
    return base::Process();
  }
  const DWORD self = ::GetCurrentProcessId();
  const DWORD peer = client == self ? server : client;
  if (peer == 0 || peer == self)
    return base::Process();
  // Duplicating handles is the one right asked for, so the result cannot be used to wait on or
  // terminate the peer.
  return base::Process::Open(peer, PROCESS_DUP_HANDLE);
}

}  // namespace mojo::core
