/*
 * Declares a byte stream over a vector that can be made only through its two factories, since the
 * constructor is private and copying is deleted. The read factory takes a const vector and the
 * write factory a mutable one. The stream holds raw pointers and frees neither vector.
 */
#ifndef THIRD_PARTY_PUFFIN_MEMORY_STREAM_H_
#define THIRD_PARTY_PUFFIN_MEMORY_STREAM_H_

#include <cstdint>
#include <vector>

#include "third_party/puffin/byte_stream.h"

namespace puffin {

// A stream over a byte vector that the caller owns and keeps alive.
class MemoryStream : public ByteStream {
 public:
  static UniqueStreamPtr CreateForRead(const std::vector<uint8_t>& memory);
  static UniqueStreamPtr CreateForWrite(std::vector<uint8_t>* memory);
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  ~MemoryStream() override = default;

  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, uint64_t length) override;
  bool Write(const void* buffer, uint64_t length) override;
  bool Close() override;

 private:
  MemoryStream(const std::vector<uint8_t>* read_memory,
               std::vector<uint8_t>* write_memory)
      : read_memory_(read_memory), write_memory_(write_memory) {}

  const std::vector<uint8_t>* read_memory_;
  std::vector<uint8_t>* write_memory_;
  // The constructor takes neither a position nor an open flag, so it builds both kinds of stream
  // open and at offset zero.
  uint64_t offset_ = 0;
  bool open_ = true;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_MEMORY_STREAM_H_
