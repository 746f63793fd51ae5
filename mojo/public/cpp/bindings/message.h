// One mojom message: a system message object holding a 56-byte version-3
// header, a payload of serialized mojom data, the system handles attached
// to it and, for associated interfaces, the endpoint handles that travel
// with it. Received messages keep the header version their sender wrote.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/connection_group.h"
#include "mojo/public/cpp/bindings/interface_id.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/scoped_interface_endpoint_handle.h"

namespace mojo {

class AssociatedGroupController;

// The wire header; a version-n header holds the fields up to its size.
struct MessageHeader {
  uint32_t num_bytes;
  uint32_t version;
  uint32_t interface_id;
  uint32_t name;
  uint32_t flags;
  uint32_t trace_nonce;
  // Version 1 and later.
  uint64_t request_id;
  // Version 2 and later: relative pointers from their own fields.
  uint64_t payload;
  uint64_t payload_interface_ids;
  // Version 3.
  int64_t creation_time_us;
};
static_assert(sizeof(MessageHeader) == 56);

inline constexpr uint32_t kMessageHeaderV0Size = 24;
inline constexpr uint32_t kMessageHeaderV1Size = 32;
inline constexpr uint32_t kMessageHeaderV2Size = 48;
inline constexpr uint32_t kMessageHeaderV3Size = 56;

inline constexpr uint32_t kMessageExpectsResponse = 1;
inline constexpr uint32_t kMessageIsResponse = 2;
inline constexpr uint32_t kMessageIsSync = 4;

class Message {
 public:
  Message();
  // The form of generated proxies and stubs: a version-3 header and an
  // empty payload.
  Message(uint32_t name, uint32_t flags, size_t estimated_payload_size);
  // Reserves the header, the payload and the interface-id array at once
  // and hands `handles` to the message object.
  Message(uint32_t name,
          uint32_t flags,
          size_t payload_size,
          size_t payload_interface_id_count,
          std::vector<MojoHandle>* handles,
          size_t estimated_payload_size);
  Message(uint32_t name,
          uint32_t flags,
          size_t payload_size,
          size_t payload_interface_id_count,
          uint32_t creation_flags,
          std::vector<MojoHandle>* handles,
          size_t estimated_payload_size);
  Message(Message&& other) noexcept;
  Message& operator=(Message&& other) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // Wraps a message object read from a pipe. An empty message when its
  // data or handles cannot be taken; `*handle` is then left to the caller,
  // else it is taken.
  static Message CreateFromMessageHandle(MojoMessageHandle* handle);

  void Reset();
  bool IsNull() const { return !handle_; }

  MojoMessageHandle handle() const { return handle_; }
  MessageBuffer* payload_buffer() { return &buffer_; }

  const uint8_t* data() const { return buffer_.data(); }
  uint8_t* mutable_data() { return buffer_.data(); }
  size_t data_num_bytes() const { return buffer_.size(); }

  // Header fields; valid once the header has been validated on receipt.
  const MessageHeader* header() const {
    return reinterpret_cast<const MessageHeader*>(buffer_.data());
  }
  MessageHeader* mutable_header() {
    return reinterpret_cast<MessageHeader*>(buffer_.data());
  }
  uint32_t version() const { return header()->version; }
  uint32_t name() const { return header()->name; }
  uint32_t flags() const { return header()->flags; }
  bool has_flag(uint32_t flag) const { return (flags() & flag) != 0; }
  uint32_t interface_id() const { return header()->interface_id; }
  void set_interface_id(uint32_t id) { mutable_header()->interface_id = id; }
  uint64_t request_id() const {
    return version() >= 1 ? header()->request_id : 0;
  }
  void set_request_id(uint64_t id) { mutable_header()->request_id = id; }
  uint32_t trace_nonce() const { return header()->trace_nonce; }
  uint64_t GetTraceId() const {
    return (uint64_t{name()} << 32) | trace_nonce();
  }
  int64_t creation_time_us() const {
    return version() >= 3 ? header()->creation_time_us : 0;
  }

  const uint8_t* payload() const;
  uint8_t* mutable_payload() { return const_cast<uint8_t*>(payload()); }
  uint32_t payload_num_bytes() const;
  uint32_t payload_num_interface_ids() const;
  const uint32_t* payload_interface_ids() const;

  const std::vector<MojoHandle>* handles() const { return &handles_; }
  std::vector<MojoHandle>* mutable_handles() { return &handles_; }
  const std::vector<ScopedInterfaceEndpointHandle>*
  associated_endpoint_handles() const {
    return &associated_endpoint_handles_;
  }
  std::vector<ScopedInterfaceEndpointHandle>*
  mutable_associated_endpoint_handles() {
    return &associated_endpoint_handles_;
  }

  const ConnectionGroupRef* receiver_connection_group() const {
    return receiver_connection_group_;
  }
  void set_receiver_connection_group(const ConnectionGroupRef* group) {
    receiver_connection_group_ = group;
  }

  bool is_serialized() const { return serialized_; }
  const char* interface_name() const { return interface_name_; }
  void set_interface_name(const char* name) { interface_name_ = name; }

  // Before writing: the attached handles move into the message object and
  // the associated endpoint handles become interface ids.
  void SerializeHandles(AssociatedGroupController* group_controller);
  // Seals the buffer and gives the message object away; the message is
  // left empty.
  MojoMessageHandle TakeMojoMessage();
  // On receipt: turns the header's interface ids into endpoint handles.
  bool DeserializeAssociatedEndpointHandles(
      AssociatedGroupController* group_controller);
  void SerializeIfNecessary();
  void NotifyBadMessage(std::string_view error);

 private:
  void CreateMessage(uint32_t name,
                     uint32_t flags,
                     size_t payload_size,
                     size_t payload_interface_id_count,
                     uint32_t creation_flags,
                     std::vector<MojoHandle>* handles,
                     size_t estimated_payload_size);
  void CloseHandles();

  MojoMessageHandle handle_ = 0;
  MessageBuffer buffer_;
  std::vector<MojoHandle> handles_;
  std::vector<ScopedInterfaceEndpointHandle> associated_endpoint_handles_;
  const ConnectionGroupRef* receiver_connection_group_ = nullptr;
  bool serialized_ = false;
  const char* interface_name_ = nullptr;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_H_
