/*
 * Advances a read cursor by shrinking one view, remaining_, from the front, so returned regions
 * point into the caller's bytes and live only as long as they do. Reads and matches test the
 * length first and report a shortage to the caller, while Skip and MoveTo treat one as fatal. Both
 * variable-length getters rely on DecodeVarUInt, which moves nothing itself: it returns a byte
 * count, and the getter then consumes that many.
 */
#include "components/zucchini/byte_source.h"

#include <string.h>

#include "base/check.h"
#include "base/check_op.h"
#include "base/debug/stack_trace.h"
#include "base/logging.h"

namespace zucchini {

ByteSource::ByteSource(ByteView view, size_t offset) {
  if (offset <= view.size())
    remaining_ = ByteView(view.begin() + offset, view.size() - offset);
}

std::optional<ByteView> ByteSource::GetRegion(size_t n) {
  if (n > remaining_.size())
    return std::nullopt;
  ByteView region(remaining_.begin(), n);
  remaining_.remove_prefix(n);
  return region;
}

void ByteSource::Skip(size_t n) {
  CHECK_LE(n, remaining_.size());
  remaining_.remove_prefix(n);
}

bool ByteSource::SkipUpTo(size_t n) {
  bool all = n <= remaining_.size();
  remaining_.remove_prefix(all ? n : remaining_.size());
  return all;
}

bool ByteSource::CheckNextBytes(std::string_view bytes) const {
  // The length test must come first, as it keeps memcmp from reading past the end.
  return bytes.size() <= remaining_.size() &&
         memcmp(remaining_.begin(), bytes.data(), bytes.size()) == 0;
}

bool ByteSource::ConsumeBytes(std::string_view bytes) {
  if (!CheckNextBytes(bytes))
    return false;
  remaining_.remove_prefix(bytes.size());
  return true;
}

void ByteSource::MoveTo(const uint8_t* position) {
  const uintptr_t pos = reinterpret_cast<uintptr_t>(position);
  // The cursor only moves forward: a position before the current start fails here, even if it lies
  // in the original view.
  CHECK_GE(pos, reinterpret_cast<uintptr_t>(remaining_.begin()));
  CHECK_LE(pos, reinterpret_cast<uintptr_t>(remaining_.end()));
  remaining_ = ByteView::FromRange(position, remaining_.end());
}

size_t DecodeVarUInt(const uint8_t* first,
                     const uint8_t* last,
                     uint32_t* value) {
  // Unrolled: at most five bytes, the fifth contributing its low 4 bits.
  size_t avail = static_cast<size_t>(last - first);
  if (avail == 0)
    return 0;
  uint32_t b = first[0];
  uint32_t v = b & 0x7F;
  if (!(b & 0x80)) {
    *value = v;
    return 1;
  }
  if (avail < 2)
    return 0;
  b = first[1];
  v |= (b & 0x7F) << 7;
  if (!(b & 0x80)) {
    *value = v;
    return 2;
  }
  if (avail < 3)
    return 0;
  b = first[2];
  v |= (b & 0x7F) << 14;
  if (!(b & 0x80)) {
    *value = v;
    return 3;
  }
  if (avail < 4)
    return 0;
  b = first[3];
  v |= (b & 0x7F) << 21;
  if (!(b & 0x80)) {
    *value = v;
    return 4;
  }
  if (avail < 5)
    return 0;
  b = first[4];
  if (b & 0x80)
    return 0;
  // The shift pushes payload bits 4-6 out of the 32-bit value: 0x7F << 28 leaves 0xF0000000, the
  // same as 0x0F.
  v |= b << 28;
  *value = v;
  return 5;
}

std::optional<uint32_t> ByteSource::GetVarUInt() {
  uint32_t value = 0;
  size_t used = DecodeVarUInt(remaining_.begin(), remaining_.end(), &value);
  if (used == 0) {
    LOG(ERROR) << "Impossible to read VarUInt from source.";
    LOG(ERROR) << base::debug::StackTrace().ToString();
    return std::nullopt;
  }
  remaining_.remove_prefix(used);
  return value;
}

std::optional<int32_t> ByteSource::GetVarInt() {
  uint32_t u = 0;
  size_t used = DecodeVarUInt(remaining_.begin(), remaining_.end(), &u);
  if (used == 0) {
    LOG(ERROR) << "Impossible to read VarInt from source.";
    LOG(ERROR) << base::debug::StackTrace().ToString();
    return std::nullopt;
  }
  remaining_.remove_prefix(used);
  // The low bit selects the sign by XOR with 0 or all ones: u = 3 gives 1 ^ 0xFFFFFFFF, which is
  // -2.
  return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
}

}  // namespace zucchini
