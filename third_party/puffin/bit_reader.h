#ifndef THIRD_PARTY_PUFFIN_BIT_READER_H_
#define THIRD_PARTY_PUFFIN_BIT_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace puffin {

// Reads deflate bits, least significant bit of each byte first.
class BufferBitReader {
 public:
  BufferBitReader(const uint8_t* in_buf, size_t in_size)
      : in_buf_(in_buf), in_size_(in_size) {}
  BufferBitReader(const BufferBitReader&) = delete;
  BufferBitReader& operator=(const BufferBitReader&) = delete;

  // True when `nbits` (at most 32) remain; loads whole bytes until the cache
  // holds them.
  bool CacheBits(size_t nbits);
  uint32_t PeekBits(size_t nbits) const;
  void SkipBits(size_t nbits);
  uint32_t PeekBoundaryBits() const;
  size_t SkipToByteBoundary();
  // Drops the cache (callers stand at a byte boundary) and hands out up to
  // `length` bytes from there on.
  bool GetByteReaderFn(
      size_t length,
      std::function<bool(uint8_t* buffer, size_t count)>* read_fn);
  size_t Offset() const;
  uint64_t BitOffset() const;
  uint64_t BitsLeft() const;

 private:
  const uint8_t* in_buf_;
  size_t in_size_;
  size_t index_ = 0;
  // Wider than the 32 bits asked for so that loading a byte never drops bits.
  uint64_t in_cache_ = 0;
  size_t in_cache_bits_ = 0;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_BIT_READER_H_
