// One node message: a 24-byte header, a parameter record, 8-aligned arrays
// and, on the wire, a driver-object array with each object's serialized
// bytes. Built here (growable) or received (a private copy of the bytes,
// checked against the kind's table before anything reads it).
#ifndef IPC_CORE_NODE_MESSAGE_H_
#define IPC_CORE_NODE_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "ipc_core/ipcz_driver.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/owned_driver_handle.h"

namespace ipcz {

class NodeMessage {
 public:
  struct ArrayView {
    const uint8_t* data = nullptr;
    uint32_t count = 0;
  };

  NodeMessage();
  NodeMessage(NodeMessage&&);
  NodeMessage& operator=(NodeMessage&&);
  ~NodeMessage();

  // A new zero-filled message of a catalogued kind with its record header
  // and defaults written.
  static NodeMessage Build(const NodeMessageKind& kind);

  // Checks and takes in a transport message. `kind` null takes the generic
  // path (header and driver objects only). Received handles end up in the
  // message's objects or closed; false means the message must be refused.
  bool DeserializeFromTransport(IpczDriver* driver,
                                std::span<const uint8_t> bytes,
                                std::span<const IpczDriverHandle> handles,
                                IpczDriverHandle transport,
                                const NodeMessageKind* kind);
  // An inner message carried by a relay, with its objects already received.
  bool DeserializeRelayed(std::span<const uint8_t> bytes,
                          std::vector<OwnedDriverHandle> objects,
                          const NodeMessageKind& kind);

  // Calls `visit` with the serialized bytes of each driver object of a
  // transport message, in index order; entries that do not lie inside
  // `bytes` are skipped. For a driver dropping a message it will not send.
  static void VisitSerializedObjects(
      std::span<const uint8_t> bytes,
      const std::function<void(std::span<const uint8_t>)>& visit);

  std::span<const uint8_t> data() const { return {data_, size_}; }
  size_t size() const { return size_; }
  uint8_t id() const { return size_ ? data_[2] : 0; }
  uint32_t header_size() const { return size_ ? data_[0] : 0; }
  uint32_t record_size() const;
  // Header bytes 8..15 of a built message.
  void set_sequence_number(uint64_t n) { memcpy(data_ + 8, &n, sizeof(n)); }

  // Whether `width` bytes at record offset `offset` lie inside the record:
  // false for version-1 fields a shorter record lacks.
  bool HasField(uint32_t offset, uint32_t width) const;
  // Fields of the record; the caller checks HasField first. Writing is for
  // built messages.
  template <typename T>
  T Read(uint32_t offset) const;
  template <typename T>
  void Write(uint32_t offset, const T& value);

  // 0 for count 0; nullopt when the layout's 32-bit counts cannot hold it.
  std::optional<uint32_t> AllocateArray(uint64_t element_size,
                                        uint64_t count);
  // `offset` must have been checked (received) or allocated (built).
  ArrayView GetArray(uint32_t offset) const;
  uint8_t* MutableArrayData(uint32_t offset);

  // kNoDriverObject, attaching nothing, for an invalid object.
  uint32_t AppendDriverObject(OwnedDriverHandle object);
  std::pair<uint32_t, uint32_t> AppendDriverObjects(
      std::span<OwnedDriverHandle> objects);
  OwnedDriverHandle TakeDriverObject(uint32_t index);
  size_t num_driver_objects() const { return objects_.size(); }
  OwnedDriverHandle TakeEnvelope() { return std::move(envelope_); }
  void set_envelope(OwnedDriverHandle envelope) {
    envelope_ = std::move(envelope);
  }

  bool CanTransmitOn(IpczDriverHandle transport) const;
  // Appends the driver-object array and gives the objects to the driver;
  // false (nothing to send) when any object is invalid or refused.
  bool SerializeForTransport(IpczDriverHandle transport);
  std::span<const IpczDriverHandle> transport_handles() const {
    return transport_handles_;
  }
  // Takes over the received bytes (a parcel keeps its inline data there).
  std::vector<uint8_t> TakeReceivedBuffer();

  uint32_t WriteFeatureMask(uint64_t mask);
  // 0 for an absent field, array or element.
  uint64_t ReadFeatureMask(uint32_t field_offset) const;

 private:
  bool CheckHeader() const;
  bool CheckArray(uint32_t offset, uint32_t element_size) const;
  bool DeserializeDriverObjects(IpczDriver* driver,
                                std::span<const IpczDriverHandle> handles,
                                IpczDriverHandle transport);
  bool CheckParameters(const NodeMessageKind& kind) const;
  void Grow(size_t new_size);
  void TakeBytes(std::span<const uint8_t> bytes);

  // Built messages: the buffer (small ones stay inside the object).
  absl::InlinedVector<uint8_t, 128> buffer_;
  // Received messages: the one copy of the bytes.
  std::vector<uint8_t> received_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool growable_ = false;
  absl::InlinedVector<OwnedDriverHandle, 2> objects_;
  std::vector<IpczDriverHandle> transport_handles_;
  OwnedDriverHandle envelope_;
};

template <typename T>
T NodeMessage::Read(uint32_t offset) const {
  T value;
  memcpy(&value, data_ + header_size() + offset, sizeof(T));
  return value;
}

template <typename T>
void NodeMessage::Write(uint32_t offset, const T& value) {
  memcpy(data_ + header_size() + offset, &value, sizeof(T));
}

}  // namespace ipcz

#endif  // IPC_CORE_NODE_MESSAGE_H_
