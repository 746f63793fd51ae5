// The writable view of a message object's data. Serializers allocate at the
// cursor and keep offsets, because growing the message may move its data:
// addresses are re-derived after every allocation.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_BUFFER_H_
#define MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_BUFFER_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mojo/public/c/system/types.h"

namespace mojo {

class MessageBuffer {
 public:
  MessageBuffer() = default;
  // A writable view of `message` (not owned), whose first `committed` bytes
  // are appended already.
  MessageBuffer(MojoMessageHandle message,
                uint64_t committed,
                void* data,
                uint64_t capacity);
  // A read-only view of received data.
  MessageBuffer(const void* data, uint64_t size);
  MessageBuffer(MessageBuffer&& other) noexcept;
  MessageBuffer& operator=(MessageBuffer&& other) noexcept;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer() = default;

  MojoMessageHandle message() const { return message_; }
  uint64_t committed() const { return committed_; }
  uint64_t capacity() const { return capacity_; }
  // The bytes handed out so far: the message's data size.
  size_t size() const { return cursor_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }

  template <typename T>
  void Write(size_t offset, T value) {
    memcpy(data_ + offset, &value, sizeof(value));
  }
  template <typename T>
  T Read(size_t offset) const {
    T value;
    memcpy(&value, data_ + offset, sizeof(value));
    return value;
  }
  // Writes at `field` the distance to `target`, both offsets.
  void WritePointer(size_t field, size_t target) {
    Write<uint64_t>(field, target - field);
  }

  // Hands the handles to the message object; on success the list is
  // emptied without closing anything.
  bool AttachHandles(std::vector<MojoHandle>* handles);
  // Commits the size; the view then no longer holds the message object.
  void Seal();

 private:
  friend size_t AllocateInMessageBuffer(MessageBuffer& buffer, size_t size);

  MojoMessageHandle message_ = 0;
  uint64_t committed_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t cursor_ = 0;
};

// Allocates `size` zero-filled bytes, padded to a multiple of 8, at the
// cursor and answers their offset. Growing past the capacity appends to the
// message object; a refused growth, an overflow or growth of a view without
// a message object ends the process.
size_t AllocateInMessageBuffer(MessageBuffer& buffer, size_t size);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_MESSAGE_BUFFER_H_
