/*
 * Carries ipcz messages over a pipe, and moves pipe ends that are not yet in use between
 * processes. A transport starts with an endpoint and queues what is sent; Activate() turns the
 * endpoint into a channel, writes the queue and starts reading. From then on frames go to the
 * activity handler, and failure and destruction follow as flags 1 and 2. `lock_` guards the change
 * from endpoint to channel. An endpoint still unused can be serialized, and the receiver decides
 * from its own link to the sender which claims in the record it accepts.
 */
#include "mojo/core/ipcz_driver/transport.h"

#include <string.h>

#include <limits>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "mojo/core/channel_win.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/ipcz_driver/transmissible_platform_handle.h"
#include "mojo/public/cpp/platform/platform_channel.h"

namespace mojo::core {

namespace {

using Runner = base::SharedRef<base::SingleThreadTaskRunner>;

// Allocated once and never freed, so no destructor runs at process exit while other threads may
// still use it.
std::optional<Runner>& IoTaskRunnerSlot() {
  static std::optional<Runner>* const slot = new std::optional<Runner>();
  return *slot;
}

struct DataOptions {
  uint64_t size;
  const void* reserved;
};

// A second handle to `process`, the current-process mark kept as it is.
base::Process DuplicateProcess(const base::Process& process) {
  if (process.IsCurrent())
    return base::Process::Current();
  return process.Duplicate();
}

}  // namespace

// Transports copy the runner when they are constructed, so a change reaches only those made later.
void SetIoTaskRunner(std::optional<Runner> runner) {
  IoTaskRunnerSlot() = std::move(runner);
}

ipcz::Ref<Transport> Transport::Create(NodeType own_type,
                                       NodeType peer_type,
                                       base::win::ScopedHandle endpoint,
                                       base::Process peer_process,
                                       bool check_handle_types) {
  return ipcz::Ref<Transport>::Adopt(
      new Transport(own_type, peer_type, std::move(endpoint),
                    std::move(peer_process), check_handle_types));
}

Transport::Transport(NodeType own_type,
                     NodeType peer_type,
                     base::win::ScopedHandle endpoint,
                     base::Process peer_process,
                     bool check_handle_types)
    : DriverObject(DriverObjectType::kTransport),
      own_type_(own_type),
      peer_type_(peer_type),
      peer_process_(std::move(peer_process)),
      check_handle_types_(check_handle_types),
      io_task_runner_(IoTaskRunnerSlot()),
      endpoint_(std::move(endpoint)) {}

Transport::~Transport() {
  // A handler gets one last call with no text and 1 in the fourth field, where ReportBadActivity()
  // passes 0. Its context must therefore stay valid until the transport is gone.
  if (error_handler_) {
    const ProcessErrorDetails details = {sizeof(details), 0, nullptr, 1, 0};
    error_handler_(error_handler_context_, &details);
  }
}

bool Transport::Activate(ipcz::IpczHandle transport,
                         ipcz::IpczTransportActivityHandler handler) {
  ipcz::Ref<ChannelWin> channel;
  {
    base::AutoLock lock(lock_);
    // A transport can be activated once: the endpoint is moved out below and Deactivate() does not
    // bring it back.
    if (channel_ || !endpoint_.IsValid() || !io_task_runner_)
      return false;
    ipcz_transport_ = transport;
    activity_handler_ = handler;
    // Keeps this object alive while the channel can call it, even if all other references go.
    // OnChannelDestroyed() releases it.
    self_reference_ = ipcz::Ref<Transport>::Share(this);
    // Moving the endpoint out also ends queueing, since Transmit() queues while `endpoint_` is
    // valid. Both happen under the lock, so no message falls between the queue and the channel.
    channel_ = ChannelWin::Create(this, std::move(endpoint_), *io_task_runner_);
    if (leak_channel_on_close_) {
      (*io_task_runner_)
          ->PostTask(base::Location("Activate",
                                    "mojo/core/ipcz_driver/transport", 0),
                     base::BindOnce(
                         [](ipcz::Ref<ChannelWin> channel) {
                           channel->LeakPipeHandle();
                         },
                         channel_));
    }
    // Queued under the lock, before the channel reads: a message handled
    // once it reads, or sent by another thread meanwhile, may answer with a
    // transmission of its own, which must follow these (a handshake's first
    // message among them).
    for (PendingTransmission& transmission : pending_) {
      WriteTransmission(*channel_, transmission.data,
                        std::move(transmission.handles));
    }
    pending_.clear();
    channel = channel_;
  }
  // Runs without the lock, because callbacks from the channel can lead to Transmit() and
  // OnChannelDestroyed(), which take it. The local reference keeps the channel alive if another
  // thread deactivates meanwhile.
  channel->Start();
  return true;
}

bool Transport::Deactivate() {
  ipcz::Ref<ChannelWin> channel;
  {
    base::AutoLock lock(lock_);
    // Moving the channel out under the lock lets one caller shut it down; a second call finds none
    // and returns false. The self-reference stays until the channel reports its end.
    channel = std::move(channel_);
  }
  if (!channel)
    return false;
  channel->ShutDown();
  return true;
}

void Transport::Close() {
  Deactivate();
}

void Transport::Transmit(std::span<const uint8_t> data,
                         std::span<const ipcz::IpczDriverHandle> handles) {
  std::vector<base::win::ScopedHandle> platform_handles;
  for (ipcz::IpczDriverHandle handle : handles) {
    // Each driver handle carries a reference that is adopted here, so the caller gives up all of
    // them whatever becomes of the message.
    ipcz::Ref<DriverObject> object =
        ipcz::Ref<DriverObject>::Adopt(reinterpret_cast<DriverObject*>(handle));
    // Anything else has no form beside a frame; it is closed, not sent.
    if (object->type() == DriverObjectType::kTransmissiblePlatformHandle) {
      platform_handles.push_back(
          static_cast<TransmissiblePlatformHandle*>(object.get())
              ->TakeHandle());
    } else {
      object->Close();
    }
  }
  ipcz::Ref<ChannelWin> channel;
  {
    base::AutoLock lock(lock_);
    // Not activated yet. The bytes are copied because the caller's span need not outlive this
    // call.
    if (endpoint_.IsValid()) {
      pending_.push_back(PendingTransmission{
          std::vector<uint8_t>(data.begin(), data.end()),
          std::move(platform_handles)});
      return;
    }
    // Activate() holds the lock until the queue is written, so a message that gets here is written
    // after the queued ones.
    channel = channel_;
  }
  // After deactivation the transmission and its handles are dropped; the
  // handles close with `platform_handles`, those inside the data here.
  if (channel)
    WriteTransmission(*channel, data, std::move(platform_handles));
  else
    CloseHandlesOfDroppedMessage(data);
}

void Transport::SetFrameKey(const FrameKey& key) {
  base::AutoLock lock(lock_);
  // Without a channel, before activation or after deactivation, the key is not kept.
  if (channel_)
    channel_->SetFrameKey(key);
}

void Transport::ReportBadActivity(std::string_view text) {
  if (error_handler_) {
    // The length field has 32 bits, so a longer text would be cut without notice.
    CHECK(text.size() <= std::numeric_limits<uint32_t>::max());
    const ProcessErrorDetails details = {
        sizeof(details), static_cast<uint32_t>(text.size()), text.data(), 0,
        0};
    error_handler_(error_handler_context_, &details);
    return;
  }
  ReportProcessError(text);
}

bool Transport::OnFrameReceived(std::span<const uint8_t> payload) {
  const DataOptions options = {sizeof(DataOptions), nullptr};
  // No handles are passed beside the payload. A result of UNIMPLEMENTED counts as accepted and
  // keeps the channel running.
  const ipcz::IpczResult result =
      activity_handler_(ipcz_transport_, payload.data(), payload.size(),
                        nullptr, 0, 0, &options);
  // A refusal fails the channel as malformed, which reports the error once.
  return result == ipcz::IPCZ_RESULT_OK ||
         result == ipcz::IPCZ_RESULT_UNIMPLEMENTED;
}

void Transport::OnChannelFailure(ChannelFailure failure) {
  activity_handler_(ipcz_transport_, nullptr, 0, nullptr, 0, 1, nullptr);
}

void Transport::OnChannelDestroyed() {
  // The handler hears of the end before the self-reference goes, as the object may not exist
  // afterwards.
  activity_handler_(ipcz_transport_, nullptr, 0, nullptr, 0, 2, nullptr);
  // Declared outside the locked block so that the lock is released first. Dropping the last
  // reference while holding it would destroy `lock_` in use.
  ipcz::Ref<Transport> self;
  {
    base::AutoLock lock(lock_);
    self = std::move(self_reference_);
  }
}

bool Transport::GetSerializedDimensions(const Transport* transmitter,
                                        size_t* num_bytes,
                                        size_t* num_handles) {
  *num_bytes = kSerializedSize;
  // The endpoint is one handle. A second, for the peer's process, is added only when that is a
  // real other process and the transmitter's peer is a broker or marked as trusted.
  if (!peer_process_.IsValid() || peer_process_.IsCurrent()) {
    *num_handles = 1;
  } else if (transmitter->peer_type() == NodeType::kBroker) {
    *num_handles = 2;
  } else {
    *num_handles = transmitter->peer_is_trusted() ? 2 : 1;
  }
  return true;
}

bool Transport::Serialize(const Transport* transmitter,
                          std::span<uint8_t> data,
                          std::span<base::win::ScopedHandle> handles) {
  if (data.size() != kSerializedSize || handles.empty())
    return false;
  base::AutoLock lock(lock_);
  // An activated transport never travels.
  CHECK(endpoint_.IsValid());
  const uint32_t peer_type = static_cast<uint32_t>(peer_type_);
  memcpy(data.data(), &peer_type, 4);
  // Stands in for a process handle: the receiver then uses the process at the other end of its own
  // link to the sender.
  data[4] = peer_process_.IsCurrent() ? 1 : 0;
  data[5] = peer_is_trusted_ ? 1 : 0;
  data[6] = trusted_by_peer_ ? 1 : 0;
  data[7] = 0;
  if (handles.size() > 1 && peer_process_.IsValid() &&
      !peer_process_.IsCurrent() &&
      (transmitter->peer_type() == NodeType::kBroker ||
       transmitter->peer_is_trusted())) {
    // Done before the endpoint is moved, so a failed duplicate leaves this transport usable.
    base::Process copy = peer_process_.Duplicate();
    if (!copy.IsValid())
      return false;
    handles[1].Set(copy.Release());
  }
  handles[0] = std::move(endpoint_);
  return true;
}

std::pair<ipcz::Ref<Transport>, ipcz::Ref<Transport>> CreateTransportPair(
    NodeType a,
    NodeType b) {
  PlatformChannel pipe_pair = CreateChannel();
  base::win::ScopedHandle local =
      pipe_pair.TakeLocalEndpoint().TakePlatformHandle().TakeHandle();
  base::win::ScopedHandle remote =
      pipe_pair.TakeRemoteEndpoint().TakePlatformHandle().TakeHandle();
  // The two ends mirror each other: one end's own type is the other's peer type. Neither knows its
  // peer's process yet.
  return {Transport::Create(a, b, std::move(local), base::Process(), false),
          Transport::Create(b, a, std::move(remote), base::Process(), false)};
}

ipcz::Ref<Transport> DeserializeTransport(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles,
    const Transport& receiver) {
  if (data.size() < Transport::kSerializedSize || handles.empty())
    return nullptr;
  base::Process candidate;
  // Taken before the checks, so each return below closes it.
  if (handles.size() >= 2)
    candidate = base::Process(handles[1].Take());
  uint32_t type;
  memcpy(&type, data.data(), 4);
  if (type >= 2)
    return nullptr;
  const bool sender_trusted = receiver.peer_type() == NodeType::kBroker ||
                              receiver.peer_is_trusted();
  // A sender without that standing may not claim a trusted peer or a broker, and the whole
  // transport is refused. Its byte 6 is merely ignored further down.
  if ((data[5] && !sender_trusted) ||
      (static_cast<NodeType>(type) == NodeType::kBroker && !sender_trusted)) {
    return nullptr;
  }
  // A process handle and the peer's trust in us mean something only from a
  // sender we trust; from any other the candidate is closed unused.
  base::Process peer_process;
  if (sender_trusted)
    peer_process = std::move(candidate);
  // Byte 4 says the peer is the sender's own process, which this side knows already; it replaces
  // any handle that was sent.
  if (data[4] && receiver.peer_process().IsValid())
    peer_process = DuplicateProcess(receiver.peer_process());
  ipcz::Ref<Transport> transport = Transport::Create(
      receiver.own_type(), static_cast<NodeType>(type), std::move(handles[0]),
      std::move(peer_process), receiver.check_handle_types());
  transport->peer_is_trusted_ = data[5] != 0;
  transport->trusted_by_peer_ = sender_trusted && data[6] != 0;
  transport->io_task_runner_ = receiver.io_task_runner_;
  return transport;
}

std::pair<ipcz::Ref<Transport>, ipcz::Ref<Transport>>
CreateTransportsForIntroduction(const Transport& t0, const Transport& t1) {
  const NodeType a = t0.peer_type();
  const NodeType b = t1.peer_type();
  // `n0` is meant for the peer of `t0` and `n1` for the peer of `t1`. What each end knows about
  // its peer, the process and `peer_is_trusted_`, therefore comes from the opposite input.
  auto [n0, n1] = CreateTransportPair(a, b);
  // Peer processes can be set only before the transports are shared.
  if (a == NodeType::kBroker)
    n0->peer_process_ = DuplicateProcess(t1.peer_process());
  if (b == NodeType::kBroker)
    n1->peer_process_ = DuplicateProcess(t0.peer_process());
  n0->peer_is_trusted_ = t1.peer_is_trusted();
  n0->trusted_by_peer_ = t0.trusted_by_peer();
  n1->peer_is_trusted_ = t0.peer_is_trusted();
  n1->trusted_by_peer_ = t1.trusted_by_peer();
  return {std::move(n0), std::move(n1)};
}

}  // namespace mojo::core
