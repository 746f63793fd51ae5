#ifndef THIRD_PARTY_PUFFIN_PUFF_WRITER_H_
#define THIRD_PARTY_PUFFIN_PUFF_WRITER_H_

#include <cstddef>
#include <cstdint>

#include "third_party/puffin/puff_data.h"

namespace puffin {

// Encodes puff elements as records. Without a buffer it only counts, so the
// size of a puff can be learnt before it is written.
class BufferPuffWriter {
 public:
  BufferPuffWriter(uint8_t* puff_buf, size_t puff_size)
      : puff_buf_out_(puff_buf), puff_size_(puff_size) {}
  BufferPuffWriter(const BufferPuffWriter&) = delete;
  BufferPuffWriter& operator=(const BufferPuffWriter&) = delete;

  bool Insert(const PuffData& pd);
  bool Flush();
  size_t Size() const { return index_; }

 private:
  enum class LiteralsState { kNone, kOneByteHeader, kThreeByteHeader };

  bool FlushLiterals();
  // The bounds checks of counting mode never fail.
  bool Fits(size_t end) const {
    return puff_buf_out_ == nullptr || end <= puff_size_;
  }

  uint8_t* puff_buf_out_;
  size_t puff_size_;
  size_t index_ = 0;
  size_t len_index_ = 0;
  size_t cur_literals_length_ = 0;
  LiteralsState state_ = LiteralsState::kNone;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFF_WRITER_H_
