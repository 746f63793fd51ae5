/*
 * Keeps a byte queue over a fixed memory region by moving an offset and a count instead of the
 * bytes. Copies go through CopyIn and CopyOut, which split at the region's end; the spans give
 * direct access, after which Extend or Discard commits what was written or read there. The
 * all-or-none calls compare sizes first, so a refusal copies nothing. In a non-empty region the
 * offset stays below the capacity and the count at or below it.
 */
#include "mojo/core/ipcz_driver/data_pipe_ring.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/check.h"
#include "base/check_op.h"

namespace mojo::core {

void DataPipeRing::CopyOut(size_t start, uint8_t* outside, size_t n) const {
  if (!n)
    return;
  // With capacity 8, start 6 and n 4, two bytes come from 6 and 7 and two from index 0. Without a
  // wrap the second copy has length 0.
  const size_t first = std::min(n, capacity() - start);
  memcpy(outside, memory_.data() + start, first);
  memcpy(outside + first, memory_.data(), n - first);
}

void DataPipeRing::CopyIn(size_t start, const uint8_t* outside, size_t n) {
  if (!n)
    return;
  const size_t first = std::min(n, capacity() - start);
  memcpy(memory_.data() + start, outside, first);
  memcpy(memory_.data(), outside + first, n - first);
}

size_t DataPipeRing::Write(std::span<const uint8_t> bytes) {
  const size_t n = std::min(bytes.size(), capacity() - count_);
  // With no memory the capacity is 0 and Wrap would divide by zero; n is then 0, so this test
  // skips it.
  if (n) {
    CopyIn(Wrap(offset_ + count_), bytes.data(), n);
    count_ += n;
  }
  return n;
}

bool DataPipeRing::WriteAll(std::span<const uint8_t> bytes) {
  if (bytes.size() > capacity() - count_)
    return false;
  Write(bytes);
  return true;
}

size_t DataPipeRing::Peek(std::span<uint8_t> out) const {
  const size_t n = std::min(out.size(), count_);
  CopyOut(offset_, out.data(), n);
  return n;
}

bool DataPipeRing::PeekAll(std::span<uint8_t> out) const {
  if (count_ < out.size())
    return false;
  Peek(out);
  return true;
}

size_t DataPipeRing::Read(std::span<uint8_t> out) {
  const size_t n = Peek(out);
  Discard(n);
  return n;
}

bool DataPipeRing::ReadAll(std::span<uint8_t> out) {
  if (count_ < out.size())
    return false;
  Read(out);
  return true;
}

bool DataPipeRing::Discard(size_t n) {
  if (count_ < n)
    return false;
  if (n) {
    offset_ = Wrap(offset_ + n);
    count_ -= n;
  }
  return true;
}

size_t DataPipeRing::DiscardUpTo(size_t n) {
  n = std::min(n, count_);
  Discard(n);
  return n;
}

bool DataPipeRing::Extend(size_t n) {
  // The subtraction can't underflow, whereas count_ + n could overflow for a huge n.
  if (capacity() - count_ < n)
    return false;
  count_ += n;
  return true;
}

std::span<uint8_t> DataPipeRing::WritableSpan() const {
  if (count_ == capacity())
    return {};
  const size_t start = Wrap(offset_ + count_);
  return memory_.subspan(
      start, std::min(capacity() - start, capacity() - count_));
}

std::span<uint8_t> DataPipeRing::ReadableSpan() const {
  if (count_ == 0)
    return {};
  return memory_.subspan(offset_, std::min(capacity() - offset_, count_));
}

void DataPipeRing::Serialize(uint32_t* offset, uint32_t* count) const {
  CHECK_LE(offset_, std::numeric_limits<uint32_t>::max());
  CHECK_LE(count_, std::numeric_limits<uint32_t>::max());
  *offset = static_cast<uint32_t>(offset_);
  *count = static_cast<uint32_t>(count_);
}

bool DataPipeRing::Deserialize(uint32_t offset, uint32_t count) {
  // Both values are checked before either is stored, so a refusal keeps the old view.
  if (offset >= capacity() || count > capacity())
    return false;
  offset_ = offset;
  count_ = count;
  return true;
}

}  // namespace mojo::core
