#ifndef THIRD_PARTY_PUFFIN_PUFF_WRITER_H_
#define THIRD_PARTY_PUFFIN_PUFF_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "third_party/puffin/puff_data.h"

namespace puffin {

// Encodes puff elements as records. Without a buffer it only counts, so the
// size of a puff can be learnt before it is written. Into a vector it
// writes as far as `puff_size` and grows the vector only as the records
// need, so a size claimed for a puff costs nothing until the puff bears it
// out; the vector may end longer than Size().
class BufferPuffWriter {
 public:
  BufferPuffWriter(uint8_t* puff_buf, size_t puff_size)
      : puff_buf_out_(puff_buf), puff_size_(puff_size) {}
  BufferPuffWriter(std::vector<uint8_t>& growing, size_t puff_size)
      : puff_buf_out_(growing.data()),
        puff_size_(puff_size),
        growing_(&growing),
        counting_(false) {}
  BufferPuffWriter(const BufferPuffWriter&) = delete;
  BufferPuffWriter& operator=(const BufferPuffWriter&) = delete;

  bool Insert(const PuffData& pd);
  bool Flush();
  size_t Size() const { return index_; }

 private:
  enum class LiteralsState { kNone, kOneByteHeader, kThreeByteHeader };

  bool FlushLiterals();
  // Whether `end` bytes fit, growing the vector to hold them. The bounds
  // checks of counting mode never fail.
  bool Fits(size_t end);
  bool writing() const { return !counting_; }

  uint8_t* puff_buf_out_;
  size_t puff_size_;
  std::vector<uint8_t>* growing_ = nullptr;
  bool counting_ = puff_buf_out_ == nullptr;
  size_t index_ = 0;
  size_t len_index_ = 0;
  size_t cur_literals_length_ = 0;
  LiteralsState state_ = LiteralsState::kNone;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFF_WRITER_H_
