#ifndef THIRD_PARTY_PUFFIN_BYTE_STREAM_H_
#define THIRD_PARTY_PUFFIN_BYTE_STREAM_H_

#include <cstdint>
#include <memory>

namespace puffin {

// The stream interface all puffin code reads and writes through.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual bool GetSize(uint64_t* size) const = 0;
  virtual bool GetOffset(uint64_t* offset) const = 0;
  virtual bool Seek(uint64_t offset) = 0;
  // True when exactly `length` bytes were read.
  virtual bool Read(void* buffer, uint64_t length) = 0;
  // True when exactly `length` bytes were written.
  virtual bool Write(const void* buffer, uint64_t length) = 0;
  virtual bool Close() = 0;
};

using UniqueStreamPtr = std::unique_ptr<ByteStream>;

// Positions of a deflate stream, in bits.
struct BitExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Positions of a puff in a puffed stream, in bytes.
struct ByteExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_BYTE_STREAM_H_
