// The driver object through which ipcz talks to one other node. Before
// activation it holds a pipe end and keeps what ipcz transmits; once
// activated every transmission becomes one frame of its channel. It also
// knows the peer's node type, process and trust, which decide how Windows
// handles travel inside serialized objects.
#ifndef MOJO_CORE_IPCZ_DRIVER_TRANSPORT_H_
#define MOJO_CORE_IPCZ_DRIVER_TRANSPORT_H_

#include <stdint.h>

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/win/scoped_handle.h"
#include "ipc_core/ipcz_driver.h"
#include "ipc_core/ref.h"
#include "mojo/core/channel.h"
#include "mojo/core/driver_object.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

class ChannelWin;

enum class NodeType : uint32_t {
  kBroker = 0,
  kNonBroker = 1,
};

// Replaces the I/O task runner new transports take. Set once by the
// process's IPC setup, before any transport exists.
void SetIoTaskRunner(
    std::optional<base::SharedRef<base::SingleThreadTaskRunner>> runner);

using TransportErrorHandler = void (*)(uintptr_t context,
                                       const ProcessErrorDetails* details);

class Transport : public DriverObject, public ChannelOwner {
 public:
  static constexpr size_t kSerializedSize = 8;

  static ipcz::Ref<Transport> Create(NodeType own_type,
                                     NodeType peer_type,
                                     base::win::ScopedHandle endpoint,
                                     base::Process peer_process,
                                     bool check_handle_types);

  NodeType own_type() const { return own_type_; }
  NodeType peer_type() const { return peer_type_; }
  const base::Process& peer_process() const { return peer_process_; }
  bool peer_is_trusted() const { return peer_is_trusted_; }
  bool trusted_by_peer() const { return trusted_by_peer_; }
  bool check_handle_types() const { return check_handle_types_; }
  // Set right after creation, before the transport is shared.
  void set_peer_is_trusted(bool trusted) { peer_is_trusted_ = trusted; }
  void set_trusted_by_peer(bool trusted) { trusted_by_peer_ = trusted; }
  void set_leak_channel_on_close(bool leak) { leak_channel_on_close_ = leak; }
  // False: handles sent over this transport stay in this process for the
  // peer to take out, even when the peer's process is held. The client of
  // a named server sends so, since the server takes nothing pushed into it
  // by a caller it does not trust.
  void set_push_handles_to_peer(bool push) { push_handles_to_peer_ = push; }
  void set_error_handler(TransportErrorHandler handler, uintptr_t context) {
    error_handler_ = handler;
    error_handler_context_ = context;
  }

  // False when already activated or without an endpoint.
  bool Activate(ipcz::IpczHandle transport,
                ipcz::IpczTransportActivityHandler handler);
  // True when there was a channel.
  bool Deactivate();
  // Driver handles given must be transmissible platform handles; they are
  // consumed in every case.
  void Transmit(std::span<const uint8_t> data,
                std::span<const ipcz::IpczDriverHandle> handles);
  void SetFrameKey(const FrameKey& key);
  void ReportBadActivity(std::string_view text);

  // Object envelopes and the handles inside them.
  ipcz::IpczResult SerializeObject(DriverObject& object,
                                   void* data,
                                   size_t* num_bytes,
                                   size_t* num_handles) const;
  ipcz::IpczResult DeserializeObject(std::span<const uint8_t> data,
                                     ipcz::Ref<DriverObject>* object) const;
  // Closes the handles that serialized objects inside a node message of
  // ours left for the peer, when the message will not be sent.
  void CloseHandlesOfDroppedMessage(std::span<const uint8_t> data) const;

  // DriverObject:
  void Close() override;
  bool IsSerializable() const override { return true; }
  bool GetSerializedDimensions(const Transport* transmitter,
                               size_t* num_bytes,
                               size_t* num_handles) override;
  bool Serialize(const Transport* transmitter,
                 std::span<uint8_t> data,
                 std::span<base::win::ScopedHandle> handles) override;

  // ChannelOwner:
  bool UsesIpczFraming() override { return true; }
  bool OnFrameReceived(std::span<const uint8_t> payload) override;
  void OnChannelFailure(ChannelFailure failure) override;
  void OnChannelDestroyed() override;

 private:
  friend std::pair<ipcz::Ref<Transport>, ipcz::Ref<Transport>>
  CreateTransportsForIntroduction(const Transport& t0, const Transport& t1);
  friend ipcz::Ref<Transport> DeserializeTransport(
      std::span<const uint8_t> data,
      std::span<base::win::ScopedHandle> handles,
      const Transport& receiver);

  struct PendingTransmission {
    std::vector<uint8_t> data;
    std::vector<base::win::ScopedHandle> handles;
  };

  Transport(NodeType own_type,
            NodeType peer_type,
            base::win::ScopedHandle endpoint,
            base::Process peer_process,
            bool check_handle_types);
  ~Transport() override;

  const NodeType own_type_;
  const NodeType peer_type_;
  base::Process peer_process_;
  const bool check_handle_types_;
  bool peer_is_trusted_ = false;
  bool trusted_by_peer_ = false;
  bool leak_channel_on_close_ = false;
  bool push_handles_to_peer_ = true;
  TransportErrorHandler error_handler_ = nullptr;
  uintptr_t error_handler_context_ = 0;
  std::optional<base::SharedRef<base::SingleThreadTaskRunner>>
      io_task_runner_;

  base::Lock lock_;
  base::win::ScopedHandle endpoint_;
  ipcz::Ref<ChannelWin> channel_;
  std::vector<PendingTransmission> pending_;
  ipcz::Ref<Transport> self_reference_;

  // Stored by activation, before the channel can call back.
  ipcz::IpczHandle ipcz_transport_ = 0;
  ipcz::IpczTransportActivityHandler activity_handler_ = nullptr;
};

// Two transports over a new connected pipe pair; no peer processes.
std::pair<ipcz::Ref<Transport>, ipcz::Ref<Transport>> CreateTransportPair(
    NodeType a,
    NodeType b);

// A transport that arrived serialized over `receiver`; null when refused.
// Takes the handles it uses.
ipcz::Ref<Transport> DeserializeTransport(
    std::span<const uint8_t> data,
    std::span<base::win::ScopedHandle> handles,
    const Transport& receiver);

// The pair ipcz asks for to introduce the nodes behind `t0` and `t1`.
std::pair<ipcz::Ref<Transport>, ipcz::Ref<Transport>>
CreateTransportsForIntroduction(const Transport& t0, const Transport& t1);

}  // namespace mojo::core

#endif  // MOJO_CORE_IPCZ_DRIVER_TRANSPORT_H_
