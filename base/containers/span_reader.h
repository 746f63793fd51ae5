// SpanReader: reads consecutive pieces off the front of a byte span without
// ever reading past its end.
#ifndef BASE_CONTAINERS_SPAN_READER_H_
#define BASE_CONTAINERS_SPAN_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>

#include "allocator/check_range_in_allocation.h"
#include "base/check.h"

namespace base {

class SpanReader {
 public:
  // The buffer must lie within one allocation.
  explicit SpanReader(std::span<const uint8_t> buffer) : buffer_(buffer) {
    CHECK(!partition_alloc::CheckRangeInAllocation(
        reinterpret_cast<uintptr_t>(buffer.data()), buffer.size()));
  }

  // The next `n` bytes, moving past them; nothing, with the reader
  // unchanged, when fewer than `n` remain.
  std::optional<std::span<const uint8_t>> Read(size_t n) {
    if (n > buffer_.size())
      return std::nullopt;
    const std::span<const uint8_t> piece = buffer_.first(n);
    buffer_ = buffer_.subspan(n);
    return piece;
  }

  size_t remaining() const { return buffer_.size(); }

 private:
  std::span<const uint8_t> buffer_;
};

}  // namespace base

#endif  // BASE_CONTAINERS_SPAN_READER_H_
