/*
 * Holds bytes in one block, keeping consumed_ <= filled_ <= capacity_. Reserve gives space at the
 * tail, Fill then counts what was written there, and Consume advances the front. Reserve, Realign
 * and Consume may replace the block, so earlier pointers into it can dangle.
 */
#include "mojo/core/receive_buffer.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/check.h"

namespace mojo::core {

ReceiveBuffer::ReceiveBuffer()
    : data_(new uint8_t[kReceiveChunkSize]), capacity_(kReceiveChunkSize) {}

ReceiveBuffer::~ReceiveBuffer() = default;

uint8_t* ReceiveBuffer::Reserve(size_t size) {
  // Since filled_ is at most capacity_, this also keeps filled_ + size from wrapping.
  if (size > std::numeric_limits<size_t>::max() - capacity_)
    return nullptr;
  if (capacity_ < filled_ + size) {
    const size_t new_capacity = std::max(2 * capacity_, filled_ + size);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[new_capacity]);
    memcpy(grown.get(), data_.get(), filled_);
    data_ = std::move(grown);
    capacity_ = new_capacity;
  }
  return data_.get() + filled_;
}

void ReceiveBuffer::Fill(size_t size) {
  CHECK(size <= capacity_ - filled_);
  filled_ += size;
}

void ReceiveBuffer::Realign() {
  MoveUnconsumedTo(capacity_);
}

void ReceiveBuffer::Consume(size_t size) {
  CHECK(size <= available());
  consumed_ += size;
  if (consumed_ == filled_) {
    consumed_ = filled_ = 0;
    if (capacity_ > kReceiveChunkSize) {
      data_.reset(new uint8_t[kReceiveChunkSize]);
      capacity_ = kReceiveChunkSize;
    }
  } else if (consumed_ > kReceiveChunkSize) {
    // Drops the consumed front: with 10000 filled and 5000 consumed, the 5000 left move to a block
    // of exactly 5000 bytes.
    MoveUnconsumedTo(std::max(available(), kReceiveChunkSize));
  }
}

void ReceiveBuffer::MoveUnconsumedTo(size_t new_capacity) {
  const size_t count = available();
  std::unique_ptr<uint8_t[]> moved(new uint8_t[new_capacity]);
  memcpy(moved.get(), data_.get() + consumed_, count);
  data_ = std::move(moved);
  capacity_ = new_capacity;
  consumed_ = 0;
  filled_ = count;
}

}  // namespace mojo::core
