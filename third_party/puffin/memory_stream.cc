/*
 * Offers a byte vector as a seekable stream, for reading or for writing depending on the factory
 * used. Just one of the two vector pointers is set, and it selects which transfers succeed. The
 * stream works on the caller's vector, which must outlive it. Reads and writes share one offset.
 */
#include "third_party/puffin/memory_stream.h"

#include <cstring>
#include <limits>

#include "third_party/puffin/puff_data.h"

namespace puffin {

namespace {
// Caps a single transfer at the largest int, which also keeps offset_ + length from wrapping.
bool FitsInt(uint64_t length) {
  return length <= static_cast<uint64_t>(std::numeric_limits<int>::max());
}
}  // namespace

UniqueStreamPtr MemoryStream::CreateForRead(
    const std::vector<uint8_t>& memory) {
  return UniqueStreamPtr(new MemoryStream(&memory, nullptr));
}

UniqueStreamPtr MemoryStream::CreateForWrite(std::vector<uint8_t>* memory) {
  return UniqueStreamPtr(new MemoryStream(nullptr, memory));
}

bool MemoryStream::GetSize(uint64_t* size) const {
  *size =
      read_memory_ != nullptr ? read_memory_->size() : write_memory_->size();
  return true;
}

bool MemoryStream::GetOffset(uint64_t* offset) const {
  *offset = offset_;
  return true;
}

bool MemoryStream::Seek(uint64_t offset) {
  TEST_AND_RETURN_FALSE(open_);
  uint64_t size;
  GetSize(&size);
  TEST_AND_RETURN_FALSE(offset <= size);
  offset_ = offset;
  return true;
}

bool MemoryStream::Read(void* buffer, uint64_t length) {
  TEST_AND_RETURN_FALSE(open_);
  TEST_AND_RETURN_FALSE(read_memory_ != nullptr);
  TEST_AND_RETURN_FALSE(FitsInt(length));
  // A read gets all of length or fails without moving the offset.
  TEST_AND_RETURN_FALSE(offset_ + length <= read_memory_->size());
  if (length == 0)
    return true;
  TEST_AND_RETURN_FALSE(buffer != nullptr);
  memcpy(buffer, read_memory_->data() + offset_, length);
  offset_ += length;
  return true;
}

bool MemoryStream::Write(const void* buffer, uint64_t length) {
  TEST_AND_RETURN_FALSE(open_);
  TEST_AND_RETURN_FALSE(write_memory_ != nullptr);
  TEST_AND_RETURN_FALSE(FitsInt(length));
  if (length == 0)
    return true;
  TEST_AND_RETURN_FALSE(buffer != nullptr);
  // Writing 4 bytes at offset 8 of a 10-byte vector grows it to 12; a write inside the vector
  // keeps the tail.
  if (offset_ + length > write_memory_->size())
    write_memory_->resize(offset_ + length);
  memcpy(write_memory_->data() + offset_, buffer, length);
  offset_ += length;
  return true;
}

bool MemoryStream::Close() {
  open_ = false;
  return true;
}

}  // namespace puffin
