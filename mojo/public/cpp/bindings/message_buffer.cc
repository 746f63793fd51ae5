#include "mojo/public/cpp/bindings/message_buffer.h"

#include <limits>

#include "base/check.h"
#include "base/check_op.h"
#include "mojo/core/system_thunks.h"

namespace mojo {

MessageBuffer::MessageBuffer() {
  CHECK_EQ(core::GetSystemThunks()->CreateMessage(nullptr, &message_),
           core::MOJO_RESULT_OK);
}

MessageBuffer::~MessageBuffer() {
  if (message_)
    core::GetSystemThunks()->DestroyMessage(message_);
}

size_t AllocateInMessageBuffer(MessageBuffer& buffer, size_t size) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  CHECK_LE(size, kMax - 7);
  const size_t padded = (size + 7) & ~size_t{7};
  CHECK_LE(padded, kMax - buffer.size_);
  void* data = nullptr;
  CHECK_EQ(core::GetSystemThunks()->AppendMessageData(
               buffer.message_, static_cast<uint32_t>(padded), nullptr, 0,
               nullptr, &data, nullptr),
           core::MOJO_RESULT_OK);
  const size_t offset = buffer.size_;
  buffer.data_ = static_cast<uint8_t*>(data);
  buffer.size_ += padded;
  memset(buffer.data_ + offset, 0, padded);
  return offset;
}

}  // namespace mojo
