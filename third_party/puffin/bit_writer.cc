#include "third_party/puffin/bit_writer.h"

#include "third_party/puffin/puff_data.h"

namespace puffin {

bool BufferBitWriter::WriteBits(size_t nbits, uint32_t bits) {
  TEST_AND_RETURN_FALSE(nbits <= sizeof(bits) * 8);
  TEST_AND_RETURN_FALSE(((out_size_ - index_) * 8) - out_holder_bits_ >= nbits);
  // Callers pass complements such as ~length; only the low bits count.
  uint64_t value = bits & ((uint64_t{1} << nbits) - 1);
  out_holder_ |= value << out_holder_bits_;
  out_holder_bits_ += nbits;
  while (out_holder_bits_ >= 8) {
    out_buf_[index_++] = static_cast<uint8_t>(out_holder_);
    out_holder_ >>= 8;
    out_holder_bits_ -= 8;
  }
  return true;
}

bool BufferBitWriter::WriteBytes(
    size_t nbytes,
    const std::function<bool(uint8_t* buffer, size_t count)>& read_fn) {
  TEST_AND_RETURN_FALSE(((out_size_ - index_) * 8) - out_holder_bits_ >=
                        (nbytes * 8));
  TEST_AND_RETURN_FALSE(out_holder_bits_ % 8 == 0);
  TEST_AND_RETURN_FALSE(Flush());
  TEST_AND_RETURN_FALSE(read_fn(&out_buf_[index_], nbytes));
  index_ += nbytes;
  return true;
}

bool BufferBitWriter::WriteBoundaryBits(uint8_t bits) {
  return WriteBits((8 - (out_holder_bits_ % 8)) % 8, bits);
}

bool BufferBitWriter::Flush() {
  TEST_AND_RETURN_FALSE(WriteBoundaryBits(0));
  // WriteBits moves whole bytes out as they fill, so nothing is left.
  return true;
}

}  // namespace puffin
