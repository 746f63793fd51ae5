// The payload of a mojom message being built: a system-API message whose
// buffer grows by appending. Objects are placed by offset, because each
// append may move the buffer.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_BUFFER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <string.h>

#include "mojo/core/system_records.h"

namespace mojo {

class MessageBuffer {
 public:
  // Creates an empty message.
  MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  // Destroys the message unless it was taken.
  ~MessageBuffer();

  size_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }

  template <typename T>
  void Write(size_t offset, T value) {
    memcpy(data_ + offset, &value, sizeof(value));
  }
  // Writes at `field` the distance to `target`, both offsets.
  void WritePointer(size_t field, size_t target) {
    Write<uint64_t>(field, target - field);
  }

 private:
  friend size_t AllocateInMessageBuffer(MessageBuffer& buffer, size_t size);

  core::MojoMessageHandle message_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Appends a zero-filled block of `size` bytes, padded to a multiple of 8, and
// answers its offset. A payload past 32 bits is a programming error.
size_t AllocateInMessageBuffer(MessageBuffer& buffer, size_t size);

// Where a serializer placed an object in a message.
struct MessageFragment {
  MessageBuffer* buffer = nullptr;
  size_t offset = 0;
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_BUFFER_H_
