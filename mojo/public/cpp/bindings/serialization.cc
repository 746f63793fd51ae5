/*
 * Writes C++ values into a message's payload and handle list, and reads them back. Arrays and
 * strings have an 8-byte header, byte size then element count, followed by the elements; pointers
 * are offsets from the field that holds them, with 0 for null. Pipes travel beside the payload,
 * which stores an index into the message's handle list, and reading moves the handle out. The
 * pending endpoint types own their pipe until it is taken, and close it otherwise. The array
 * serializers return payload offsets, which a caller can store with WritePointer.
 */
#include "mojo/public/cpp/bindings/serialization.h"

#include <string.h>

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "mojo/public/c/system/thunks.h"

namespace mojo {

namespace {

// Keeps the 32-bit size field from wrapping: 0xFFFFFFF7 plus the 8-byte header is 0xFFFFFFFF.
constexpr size_t kMaxByteArraySize = 0xFFFFFFF7;
// At 8 bytes a slot, 0x1FFFFFFE slots and the header take 0xFFFFFFF8 bytes; one slot more would
// wrap the size to 0.
constexpr size_t kMaxPointerArraySize = 0x1FFFFFFE;

// The 64-bit write fills size and version together: on a little-endian machine the low half is
// num_bytes and the high half, the version, is 0.
void InitStructHeader(Message& message, size_t offset, uint32_t num_bytes) {
  message.payload_buffer()->Write<uint64_t>(offset, num_bytes);
}

uint32_t ReadU32(const void* p) {
  uint32_t value;
  memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

// The source's pipe becomes 0, so just one of the two closes it.
PendingRemoteEndpoint::PendingRemoteEndpoint(
    PendingRemoteEndpoint&& other) noexcept
    : pipe_(std::exchange(other.pipe_, 0)), version_(other.version_) {}

PendingRemoteEndpoint& PendingRemoteEndpoint::operator=(
    PendingRemoteEndpoint&& other) noexcept {
  if (this != &other) {
    if (pipe_)
      MojoClose(pipe_);
    pipe_ = std::exchange(other.pipe_, 0);
    version_ = std::exchange(other.version_, 0);
  }
  return *this;
}

PendingRemoteEndpoint::~PendingRemoteEndpoint() {
  if (pipe_)
    MojoClose(pipe_);
}

MojoHandle PendingRemoteEndpoint::TakePipe() {
  return std::exchange(pipe_, 0);
}

PendingReceiverEndpoint::PendingReceiverEndpoint(
    PendingReceiverEndpoint&& other) noexcept
    : pipe_(std::exchange(other.pipe_, 0)), group_(std::move(other.group_)) {}

PendingReceiverEndpoint& PendingReceiverEndpoint::operator=(
    PendingReceiverEndpoint&& other) noexcept {
  if (this != &other) {
    if (pipe_)
      MojoClose(pipe_);
    pipe_ = std::exchange(other.pipe_, 0);
    group_ = std::move(other.group_);
  }
  return *this;
}

PendingReceiverEndpoint::~PendingReceiverEndpoint() {
  group_.reset();
  if (pipe_)
    MojoClose(pipe_);
}

MojoHandle PendingReceiverEndpoint::TakePipe() {
  return std::exchange(pipe_, 0);
}

void PendingReceiverEndpoint::set_pipe(MojoHandle pipe) {
  if (pipe_)
    MojoClose(pipe_);
  pipe_ = pipe;
}

void InitStructHeader8(Message& message, size_t offset) {
  InitStructHeader(message, offset, 8);
}
void InitStructHeader16(Message& message, size_t offset) {
  InitStructHeader(message, offset, 16);
}
void InitStructHeader24(Message& message, size_t offset) {
  InitStructHeader(message, offset, 24);
}
void InitStructHeader48(Message& message, size_t offset) {
  InitStructHeader(message, offset, 48);
}

size_t SerializeByteArray(Message& message, std::span<const uint8_t> bytes) {
  CHECK_LE(bytes.size(), kMaxByteArraySize);
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t offset = AllocateInMessageBuffer(buffer, 8 + bytes.size());
  // The size field counts header and bytes but no padding: "abc" gives 11 and 3, an empty input 8
  // and 0.
  buffer.Write<uint32_t>(offset, static_cast<uint32_t>(8 + bytes.size()));
  buffer.Write<uint32_t>(offset + 4, static_cast<uint32_t>(bytes.size()));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty())
    memcpy(buffer.data() + offset + 8, bytes.data(), bytes.size());
  return offset;
}

size_t SerializeString(Message& message, std::string_view text) {
  return SerializeByteArray(
      message, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

size_t SerializeStringArray(Message& message,
                            const std::vector<std::string>& strings) {
  const size_t n = strings.size();
  CHECK_LE(n, kMaxPointerArraySize);
  MessageBuffer& buffer = *message.payload_buffer();
  // The array is allocated whole before its strings: two strings make 24 bytes, with slots at 8
  // and 16 filled in as each string is written.
  const size_t array = AllocateInMessageBuffer(buffer, 8 + 8 * n);
  buffer.Write<uint32_t>(array, static_cast<uint32_t>(8 + 8 * n));
  buffer.Write<uint32_t>(array + 4, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i)
    buffer.WritePointer(array + 8 + 8 * i,
                        SerializeString(message, strings[i]));
  return array;
}

void WritePointer(Message& message, size_t field, size_t target) {
  message.payload_buffer()->WritePointer(field, target);
}

void SerializeHandle(MojoHandle handle, Message& message, size_t field) {
  uint32_t index = kInvalidHandleIndex;
  if (handle) {
    std::vector<MojoHandle>& handles = *message.mutable_handles();
    // A real index must stay below the value that marks a missing handle.
    CHECK_LT(handles.size(), size_t{kInvalidHandleIndex});
    index = static_cast<uint32_t>(handles.size());
    handles.push_back(handle);
  }
  message.payload_buffer()->Write<uint32_t>(field, index);
}

void SerializePendingRemote(PendingRemoteEndpoint remote,
                            Message& message,
                            size_t field) {
  const uint32_t version = remote.version();
  SerializeHandle(remote.TakePipe(), message, field);
  message.payload_buffer()->Write<uint32_t>(field + 4, version);
}

void SerializePendingReceiver(PendingReceiverEndpoint receiver,
                              Message& message,
                              size_t field) {
  SerializeHandle(receiver.TakePipe(), message, field);
}

// Empties the slot instead of erasing it, so the other indices stay right and taking one twice
// yields 0 the second time. An index past the end is fatal.
MojoHandle TakeHandleAt(uint32_t index, Message& message) {
  if (index == kInvalidHandleIndex)
    return 0;
  std::vector<MojoHandle>& handles = *message.mutable_handles();
  CHECK_LT(index, handles.size());
  return std::exchange(handles[index], 0);
}

void DeserializePendingReceiver(uint32_t index,
                                Message& message,
                                PendingReceiverEndpoint* receiver) {
  receiver->set_pipe(TakeHandleAt(index, message));
  // Without a group on the message, the receiver keeps the one it had.
  if (const ConnectionGroupRef* group = message.receiver_connection_group())
    receiver->set_connection_group(*group);
}

PendingRemoteEndpoint DeserializePendingRemote(const void* field,
                                               Message& message) {
  const auto* bytes = static_cast<const uint8_t*>(field);
  const MojoHandle pipe = TakeHandleAt(ReadU32(bytes), message);
  return PendingRemoteEndpoint(pipe, pipe ? ReadU32(bytes + 4) : 0);
}

const uint8_t* DecodePointer(const void* field) {
  uint64_t offset;
  memcpy(&offset, field, sizeof(offset));
  // The offset counts from the field itself: a field at 16 holding 24 points to 40.
  return offset ? static_cast<const uint8_t*>(field) + offset : nullptr;
}

// The view points into the array's own memory and must not outlive it. The array must be non-null
// and lie whole within its buffer.
std::string_view ReadByteArray(const void* array) {
  const auto* bytes = static_cast<const uint8_t*>(array);
  return {reinterpret_cast<const char*>(bytes + 8), ReadU32(bytes + 4)};
}

// A null pointer gives nullopt, while an empty array gives an empty string.
std::optional<std::string> ReadOptionalString(const void* field) {
  const uint8_t* array = DecodePointer(field);
  if (!array)
    return std::nullopt;
  return std::string(ReadByteArray(array));
}

void ReadStringArray(const void* array, std::vector<std::string>* strings) {
  const auto* bytes = static_cast<const uint8_t*>(array);
  const uint32_t n = ReadU32(bytes + 4);
  // Discards earlier contents; null elements keep the empty string put here.
  strings->assign(n, std::string());
  for (uint32_t i = 0; i < n; ++i) {
    if (const uint8_t* element = DecodePointer(bytes + 8 + 8 * i))
      (*strings)[i] = std::string(ReadByteArray(element));
  }
}

}  // namespace mojo
