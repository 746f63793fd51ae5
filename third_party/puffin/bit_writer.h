/*
 * Packs bits into a fixed buffer that the caller owns, holding back an incomplete last byte until
 * more bits or Flush fill it.
 */
#ifndef THIRD_PARTY_PUFFIN_BIT_WRITER_H_
#define THIRD_PARTY_PUFFIN_BIT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace puffin {

// Writes deflate bits, least significant bit of each byte first.
class BufferBitWriter {
 public:
  BufferBitWriter(uint8_t* out_buf, size_t out_size)
      : out_buf_(out_buf), out_size_(out_size) {}
  BufferBitWriter(const BufferBitWriter&) = delete;
  BufferBitWriter& operator=(const BufferBitWriter&) = delete;

  bool WriteBits(size_t nbits, uint32_t bits);
  bool WriteBytes(
      size_t nbytes,
      const std::function<bool(uint8_t* buffer, size_t count)>& read_fn);
  // Uses only as many low bits as the current byte still lacks, none at a boundary.
  bool WriteBoundaryBits(uint8_t bits);
  bool Flush();
  // Up to 7 pending bits are not counted before Flush.
  size_t Size() const { return index_; }

 private:
  uint8_t* out_buf_;
  size_t out_size_;
  size_t index_ = 0;
  uint64_t out_holder_ = 0;
  uint8_t out_holder_bits_ = 0;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_BIT_WRITER_H_
