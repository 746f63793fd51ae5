/*
 * Hands out space in a message object's data and keeps the cached address and capacity in step
 * with it. Allocation advances cursor_, while committed_ follows only when the object must grow;
 * Seal settles the difference.
 */
#include "mojo/public/cpp/bindings/message_buffer.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "mojo/public/c/system/thunks.h"

namespace mojo {

MessageBuffer::MessageBuffer(MojoMessageHandle message,
                             uint64_t committed,
                             void* data,
                             uint64_t capacity)
    : message_(message),
      committed_(committed),
      data_(static_cast<uint8_t*>(data)),
      capacity_(capacity) {}

// With the cursor at the capacity and no message object, nothing more can be allocated behind the
// data.
MessageBuffer::MessageBuffer(const void* data, uint64_t size)
    : committed_(size),
      data_(static_cast<uint8_t*>(const_cast<void*>(data))),
      capacity_(size),
      cursor_(size) {}

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : message_(std::exchange(other.message_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      cursor_(std::exchange(other.cursor_, 0)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
  if (this != &other) {
    message_ = std::exchange(other.message_, 0);
    committed_ = std::exchange(other.committed_, 0);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    cursor_ = std::exchange(other.cursor_, 0);
  }
  return *this;
}

bool MessageBuffer::AttachHandles(std::vector<MojoHandle>* handles) {
  void* data = nullptr;
  uint32_t capacity = 0;
  // Appends handles but no bytes; the data address is still refreshed. On failure the list is
  // untouched and the caller keeps the handles.
  if (MojoAppendMessageData(message_, 0, handles->data(),
                            static_cast<uint32_t>(handles->size()), nullptr,
                            &data, &capacity) != MOJO_RESULT_OK) {
    return false;
  }
  data_ = static_cast<uint8_t*>(data);
  capacity_ = capacity;
  // The message object owns them now.
  handles->clear();
  return true;
}

void MessageBuffer::Seal() {
  // True for received data and after an earlier Seal, so repeating the call does nothing.
  if (!message_)
    return;
  const MojoOptions commit = {sizeof(MojoOptions),
                              MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  void* data = nullptr;
  uint32_t capacity = 0;
  // With 56 bytes committed and the cursor at 80, the last 24 are appended here.
  CHECK_EQ(MojoAppendMessageData(message_,
                                 static_cast<uint32_t>(cursor_ - committed_),
                                 nullptr, 0, &commit, &data, &capacity),
           MOJO_RESULT_OK);
  message_ = 0;
  committed_ = cursor_;
  data_ = static_cast<uint8_t*>(data);
  capacity_ = capacity;
}

size_t AllocateInMessageBuffer(MessageBuffer& buffer, size_t size) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The largest size let through, 0xFFFFFFF8, is already a multiple of 8, so padding stays within
  // 32 bits.
  CHECK_LE(size, kMax - 7);
  const uint64_t padded = (uint64_t{size} + 7) & ~uint64_t{7};
  const uint64_t old_cursor = buffer.cursor_;
  CHECK_LE(padded, kMax - old_cursor);
  const uint64_t new_cursor = old_cursor + padded;
  // With 56 bytes committed and used and a capacity of 64, a request for 20 is padded to 24, so
  // the cursor would reach 80 and 80 - 56 = 24 bytes are appended.
  if (new_cursor > buffer.capacity_) {
    CHECK(buffer.message_);
    void* data = nullptr;
    uint32_t capacity = 0;
    // The data may move: the new address is the only one to write through.
    CHECK_EQ(MojoAppendMessageData(
                 buffer.message_,
                 static_cast<uint32_t>(new_cursor - buffer.committed_), nullptr,
                 0, nullptr, &data, &capacity),
             MOJO_RESULT_OK);
    buffer.data_ = static_cast<uint8_t*>(data);
    buffer.capacity_ = capacity;
    buffer.committed_ = new_cursor;
  }
  // Clears the padding too, so no stale bytes travel with the message.
  memset(buffer.data_ + old_cursor, 0, padded);
  buffer.cursor_ = new_cursor;
  return static_cast<size_t>(old_cursor);
}

}  // namespace mojo
