// The boundaries of a histogram's buckets, shared by every histogram with the
// same boundaries, with the CRC-32 checksum that lets a reader of persistent
// memory tell a damaged set from a good one.
#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <span>
#include <vector>

namespace base {

class BucketRanges {
 public:
  using Value = int32_t;
  using Ranges = std::vector<Value>;

  // `num_ranges` boundaries, all 0, with checksum 0.
  explicit BucketRanges(size_t num_ranges);
  // Boundaries read back from stored memory. They are kept only when they
  // form a set a histogram can record into: starting at 0, ending at
  // 2147483647 and strictly increasing; anything else leaves an empty set
  // (checksum 0), which every reader refuses.
  explicit BucketRanges(std::span<const Value> stored);
  BucketRanges(const BucketRanges&) = delete;
  BucketRanges& operator=(const BucketRanges&) = delete;
  ~BucketRanges();

  size_t size() const { return ranges_.size(); }
  Value range(size_t i) const;
  void set_range(size_t i, Value value);
  // One less than the number of boundaries (0 for an empty set).
  size_t bucket_count() const {
    return ranges_.empty() ? 0 : ranges_.size() - 1;
  }
  const Ranges& ranges() const { return ranges_; }

  uint32_t checksum() const { return checksum_; }
  void set_checksum(uint32_t checksum) { checksum_ = checksum; }
  // CRC-32 (reflected 0xEDB88320) of the boundaries as little-endian words,
  // the register starting at the number of boundaries, no final complement.
  uint32_t ComputeChecksum() const;
  // Stores ComputeChecksum(); called once the boundaries are final.
  void ResetChecksum() { checksum_ = ComputeChecksum(); }
  bool HasValidChecksum() const { return ComputeChecksum() == checksum_; }

  // Same checksum, same number of boundaries, same boundaries.
  bool Equals(const BucketRanges* other) const;

  // The reference of this set's copy in persistent memory, 0 until written.
  uint32_t persistent_reference() const {
    return persistent_reference_.load(std::memory_order_acquire);
  }
  void set_persistent_reference(uint32_t reference) const {
    persistent_reference_.store(reference, std::memory_order_release);
  }

 private:
  Ranges ranges_;
  uint32_t checksum_ = 0;
  mutable std::atomic<uint32_t> persistent_reference_{0};
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
