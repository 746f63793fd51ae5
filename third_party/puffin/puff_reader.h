/*
 * Declares a decoder that reads a borrowed buffer from front to back, so the buffer must outlive
 * it. The index and the block-start flag carry the state between calls.
 */
#ifndef THIRD_PARTY_PUFFIN_PUFF_READER_H_
#define THIRD_PARTY_PUFFIN_PUFF_READER_H_

#include <cstddef>
#include <cstdint>

#include "third_party/puffin/puff_data.h"

namespace puffin {

// Decodes the records of one puff.
class BufferPuffReader {
 public:
  BufferPuffReader(const uint8_t* puff_buf, size_t puff_size)
      : puff_buf_in_(puff_buf), puff_size_(puff_size) {}
  BufferPuffReader(const BufferPuffReader&) = delete;
  BufferPuffReader& operator=(const BufferPuffReader&) = delete;

  bool GetNext(PuffData* pd);
  size_t BytesLeft() const { return puff_size_ - index_; }

 private:
  const uint8_t* puff_buf_in_;
  size_t puff_size_;
  size_t index_ = 0;
  // Decides how the next bytes are read, since metadata records carry no tag of their own.
  bool block_start_ = true;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFF_READER_H_
