/*
 * Holds a boundary set that is either filled through set_range and then sealed with ResetChecksum,
 * or copied from stored memory and emptied if unusable. Changing a boundary leaves the checksum as
 * it was, so HasValidChecksum can reveal the change.
 */
#include "base/metrics/bucket_ranges.h"

#include <zlib.h>

#include <limits>

#include "base/check.h"

namespace base {

BucketRanges::BucketRanges(size_t num_ranges) : ranges_(num_ranges, 0) {}

BucketRanges::BucketRanges(std::span<const Value> stored)
    : ranges_(stored.begin(), stored.end()) {
  // The size test comes first, so that front() and back() are not called on an empty vector.
  bool usable = ranges_.size() >= 2 && ranges_.front() == 0 &&
                ranges_.back() == std::numeric_limits<Value>::max();
  for (size_t i = 1; usable && i < ranges_.size(); ++i)
    usable = ranges_[i - 1] < ranges_[i];
  if (!usable) {
    ranges_.clear();
    return;
  }
  ResetChecksum();
}

BucketRanges::~BucketRanges() = default;

BucketRanges::Value BucketRanges::range(size_t i) const {
  CHECK(i < ranges_.size());
  return ranges_[i];
}

void BucketRanges::set_range(size_t i, Value value) {
  CHECK(i < ranges_.size());
  ranges_[i] = value;
}

uint32_t BucketRanges::ComputeChecksum() const {
  if (ranges_.empty())
    return 0;
  // zlib complements the register on entry and exit; complementing around
  // the call leaves the register seeded with the count, uncomplemented.
  uLong crc = ~static_cast<uint32_t>(ranges_.size());
  for (Value value : ranges_) {
    const uint32_t word = static_cast<uint32_t>(value);
    // The shifts fix the byte order whatever the host's: 258 gives 2, 1, 0, 0.
    const Bytef bytes[4] = {
        static_cast<Bytef>(word), static_cast<Bytef>(word >> 8),
        static_cast<Bytef>(word >> 16), static_cast<Bytef>(word >> 24)};
    crc = ::crc32(crc, bytes, 4);
  }
  return ~static_cast<uint32_t>(crc);
}

bool BucketRanges::Equals(const BucketRanges* other) const {
  // Differing checksums settle it without walking the boundaries.
  return checksum_ == other->checksum_ && ranges_ == other->ranges_;
}

}  // namespace base
