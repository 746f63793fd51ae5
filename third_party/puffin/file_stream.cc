/*
 * Adapts an open file to the stream interface, turning its signed results and partial transfers
 * into plain success or failure. Reads and writes share the file's one current position, and loop
 * until the full length is done. When one fails midway, the position stays wherever the completed
 * part left it.
 */
#include "third_party/puffin/file_stream.h"

#include <cstdint>
#include <limits>

#include "third_party/puffin/puff_data.h"

namespace puffin {

namespace {

// Compares as unsigned 64-bit, so the check itself cannot overflow; callers use it before
// narrowing a value.
template <typename T>
bool IsValueInRange(uint64_t value) {
  return value <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

}  // namespace

FileStream::~FileStream() = default;

bool FileStream::GetSize(uint64_t* size) const {
  TEST_AND_RETURN_FALSE(file_.IsValid());
  int64_t result = file_.GetLength();
  TEST_AND_RETURN_FALSE(result >= 0);
  *size = static_cast<uint64_t>(result);
  return true;
}

bool FileStream::GetOffset(uint64_t* offset) const {
  TEST_AND_RETURN_FALSE(file_.IsValid());
  // A seek by zero from the current position reports the position without moving it.
  int64_t off = file_.Seek(base::File::kFromCurrent, 0);
  TEST_AND_RETURN_FALSE(off >= 0);
  *offset = static_cast<uint64_t>(off);
  return true;
}

bool FileStream::Seek(uint64_t u_offset) {
  TEST_AND_RETURN_FALSE(file_.IsValid());
  // An offset above 2^63 - 1 would turn negative in the signed cast below.
  TEST_AND_RETURN_FALSE(IsValueInRange<int64_t>(u_offset));
  int64_t offset = static_cast<int64_t>(u_offset);
  int64_t off = file_.Seek(base::File::kFromBegin, offset);
  TEST_AND_RETURN_FALSE(off == offset);
  return true;
}

bool FileStream::Read(void* buffer, uint64_t length) {
  TEST_AND_RETURN_FALSE(file_.IsValid());
  // The count is passed to the file as an int, so a longer request is refused whole, not split.
  TEST_AND_RETURN_FALSE(IsValueInRange<int>(length));
  char* bytes = static_cast<char*>(buffer);
  uint64_t total = 0;
  while (total < length) {
    int bytes_read =
        file_.ReadAtCurrentPos(bytes + total, static_cast<int>(length - total));
    // Zero means the file ended before `length` bytes came, which fails just like a read error.
    TEST_AND_RETURN_FALSE(bytes_read > 0);
    total += static_cast<uint64_t>(bytes_read);
  }
  return true;
}

bool FileStream::Write(const void* buffer, uint64_t length) {
  TEST_AND_RETURN_FALSE(file_.IsValid());
  TEST_AND_RETURN_FALSE(IsValueInRange<int>(length));
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint64_t total = 0;
  while (total < length) {
    std::optional<size_t> bytes_written = file_.WriteAtCurrentPos(
        std::span<const uint8_t>(bytes + total, length - total));
    TEST_AND_RETURN_FALSE(bytes_written.has_value());
    // A write that takes nothing would repeat forever.
    TEST_AND_RETURN_FALSE(*bytes_written > 0);
    total += *bytes_written;
  }
  return true;
}

bool FileStream::Close() {
  if (!file_.IsValid())
    return false;
  file_.Close();
  return true;
}

}  // namespace puffin
