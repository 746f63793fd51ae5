/*
 * Stores sparse samples as a value-to-count map, where a value gets its entry on the first write
 * and lookups never add one. Accumulate also updates the sum and redundant count kept by the base
 * class, while AddSubtract changes the map counts alone.
 */
#include "base/metrics/sample_map.h"

#include "base/check.h"

namespace base {

SampleMap::SampleMap(uint64_t id) : HistogramSamples(id) {}

SampleMap::~SampleMap() = default;

void SampleMap::Accumulate(int32_t value, int32_t count) {
  // The first sample of a value starts from a zero entry. Unsigned addition makes an overflowing
  // count wrap instead of being undefined.
  int32_t& stored = sample_counts_[value];
  stored = static_cast<int32_t>(static_cast<uint32_t>(stored) +
                                static_cast<uint32_t>(count));
  IncreaseSumAndCount(int64_t{value} * count, count);
}

int32_t SampleMap::CountOf(int32_t value) const {
  auto it = sample_counts_.find(value);
  return it == sample_counts_.end() ? 0 : it->second;
}

int32_t SampleMap::TotalCount() const {
  uint32_t total = 0;
  for (const auto& [value, count] : sample_counts_)
    total += static_cast<uint32_t>(count);
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> SampleMap::Iterate() const {
  // The iterator only reads through a non-extracting walk.
  return std::make_unique<internal::SampleMapIterator<int32_t>>(
      const_cast<std::map<int32_t, int32_t>*>(&sample_counts_), false);
}

std::unique_ptr<SampleCountIterator> SampleMap::IterateExtracting() {
  return std::make_unique<internal::SampleMapIterator<int32_t>>(&sample_counts_,
                                                                true);
}

// Extracting zeroes the entries but leaves them in the map, so a drained store still answers false
// here.
bool SampleMap::IsSurelyEmpty() const {
  return HistogramSamples::IsSurelyEmpty() && sample_counts_.empty();
}

bool SampleMap::AddSubtract(SampleCountIterator* iter, Operation op) {
  for (; !iter->Done(); iter->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    iter->Get(&min, &max, &count);
    // A wider bucket such as [1, 10) ends the merge; entries already applied stay applied.
    if (int64_t{min} + 1 != max)
      return false;
    int32_t& stored = sample_counts_[min];
    const uint32_t delta = static_cast<uint32_t>(count);
    stored =
        static_cast<int32_t>(op == ADD ? static_cast<uint32_t>(stored) + delta
                                       : static_cast<uint32_t>(stored) - delta);
  }
  return true;
}

}  // namespace base
