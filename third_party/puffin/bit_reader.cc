/*
 * Serves deflate bits from a byte buffer through a cache whose lowest bit is the next one due.
 * Callers load bits with CacheBits, then peek at them and skip them. `index_` runs ahead of the
 * read position by the cached bits, which the offset methods subtract again.
 */
#include "third_party/puffin/bit_reader.h"

#include <cstring>

#include "third_party/puffin/puff_data.h"

namespace puffin {

bool BufferBitReader::CacheBits(size_t nbits) {
  if (nbits > 32)
    return false;
  if ((in_size_ - index_) * 8 + in_cache_bits_ < nbits)
    return false;
  while (in_cache_bits_ < nbits) {
    in_cache_ |= static_cast<uint64_t>(in_buf_[index_++]) << in_cache_bits_;
    in_cache_bits_ += 8;
  }
  return true;
}

uint32_t BufferBitReader::PeekBits(size_t nbits) const {
  return static_cast<uint32_t>(in_cache_ & ((uint64_t{1} << nbits) - 1));
}

void BufferBitReader::SkipBits(size_t nbits) {
  if (nbits > in_cache_bits_)
    nbits = in_cache_bits_;
  in_cache_ >>= nbits;
  in_cache_bits_ -= nbits;
}

uint32_t BufferBitReader::PeekBoundaryBits() const {
  return PeekBits(in_cache_bits_ % 8);
}

size_t BufferBitReader::SkipToByteBoundary() {
  size_t nbits = in_cache_bits_ % 8;
  SkipBits(nbits);
  return nbits;
}

bool BufferBitReader::GetByteReaderFn(
    size_t length,
    std::function<bool(uint8_t* buffer, size_t count)>* read_fn) {
  // Steps back over whole bytes that were cached but not used: with 16 bits cached, (16 + 7) / 8
  // gives 2 bytes.
  index_ -= (in_cache_bits_ + 7) / 8;
  in_cache_ = 0;
  in_cache_bits_ = 0;
  TEST_AND_RETURN_FALSE(length <= in_size_ - index_);
  *read_fn = [this, length](uint8_t* buffer, size_t count) mutable {
    // `length` is the function's own copy and counts down across calls, while `index_` belongs to
    // the reader, which must therefore outlive the function.
    TEST_AND_RETURN_FALSE(count <= length);
    if (buffer != nullptr && count > 0)
      memcpy(buffer, &in_buf_[index_], count);
    index_ += count;
    length -= count;
    return true;
  };
  return true;
}

size_t BufferBitReader::Offset() const {
  return index_ - in_cache_bits_ / 8;
}

uint64_t BufferBitReader::BitOffset() const {
  return static_cast<uint64_t>(index_) * 8 - in_cache_bits_;
}

uint64_t BufferBitReader::BitsLeft() const {
  return static_cast<uint64_t>(in_size_ - index_) * 8 + in_cache_bits_;
}

}  // namespace puffin
