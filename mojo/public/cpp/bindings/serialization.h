// The primitives of the mojom encoding that generated code is built from:
// struct headers, strings and string arrays, handles and pending pipe ends,
// and their readers. Writers allocate in the message being built and work
// with offsets from the start of its data; readers assume validated data.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_SERIALIZATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_SERIALIZATION_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/connection_group.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

// A handle field with no handle.
inline constexpr uint32_t kInvalidHandleIndex = 0xFFFFFFFF;

// The client end of an interface on its way to the peer.
class PendingRemoteEndpoint {
 public:
  PendingRemoteEndpoint() = default;
  PendingRemoteEndpoint(MojoHandle pipe, uint32_t version)
      : pipe_(pipe), version_(version) {}
  PendingRemoteEndpoint(PendingRemoteEndpoint&& other) noexcept;
  PendingRemoteEndpoint& operator=(PendingRemoteEndpoint&& other) noexcept;
  ~PendingRemoteEndpoint();

  MojoHandle pipe() const { return pipe_; }
  MojoHandle TakePipe();
  uint32_t version() const { return version_; }

 private:
  MojoHandle pipe_ = 0;
  uint32_t version_ = 0;
};

// The receiving end of an interface; it joins the connection group of the
// message it arrived in.
class PendingReceiverEndpoint {
 public:
  PendingReceiverEndpoint() = default;
  explicit PendingReceiverEndpoint(MojoHandle pipe) : pipe_(pipe) {}
  PendingReceiverEndpoint(PendingReceiverEndpoint&& other) noexcept;
  PendingReceiverEndpoint& operator=(PendingReceiverEndpoint&& other) noexcept;
  ~PendingReceiverEndpoint();

  MojoHandle pipe() const { return pipe_; }
  MojoHandle TakePipe();
  void set_pipe(MojoHandle pipe);
  const ConnectionGroupRef& connection_group() const { return group_; }
  void set_connection_group(ConnectionGroupRef group) {
    group_ = std::move(group);
  }

 private:
  MojoHandle pipe_ = 0;
  ConnectionGroupRef group_;
};

// Struct headers {N, version 0}.
void InitStructHeader8(Message& message, size_t offset);
void InitStructHeader16(Message& message, size_t offset);
void InitStructHeader24(Message& message, size_t offset);
void InitStructHeader48(Message& message, size_t offset);

// An array of uint8 {8 + n, n} and the bytes; answers its offset. More than
// 0xFFFFFFF7 bytes is a programming error.
size_t SerializeByteArray(Message& message, std::span<const uint8_t> bytes);
size_t SerializeString(Message& message, std::string_view text);
// An array of pointers, then each string in order.
size_t SerializeStringArray(Message& message,
                            const std::vector<std::string>& strings);
// Writes at `field` the distance to `target`.
void WritePointer(Message& message, size_t field, size_t target);

// A valid handle moves to the message's attached handles and its index is
// written at `field`; otherwise 0xFFFFFFFF.
void SerializeHandle(MojoHandle handle, Message& message, size_t field);
// The pipe as SerializeHandle, then the version in the next uint32.
void SerializePendingRemote(PendingRemoteEndpoint remote,
                            Message& message,
                            size_t field);
void SerializePendingReceiver(PendingReceiverEndpoint receiver,
                              Message& message,
                              size_t field);

// Moves the handle at `index` out of the message; 0xFFFFFFFF gives 0. An
// index outside the list ends the process (validation rules it out).
MojoHandle TakeHandleAt(uint32_t index, Message& message);
void DeserializePendingReceiver(uint32_t index,
                                Message& message,
                                PendingReceiverEndpoint* receiver);
PendingRemoteEndpoint DeserializePendingRemote(const void* field,
                                               Message& message);

// The object a pointer field leads to, or null.
const uint8_t* DecodePointer(const void* field);
// The bytes of a byte array.
std::string_view ReadByteArray(const void* array);
std::optional<std::string> ReadOptionalString(const void* field);
// A null element leaves an empty string.
void ReadStringArray(const void* array, std::vector<std::string>* strings);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_SERIALIZATION_H_
