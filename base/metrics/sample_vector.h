// Sample stores with one count per bucket of a range set. A store starts in
// single-sample mode (one packed word, no counts array) and mounts its
// counts the first time a sample does not fit that word.
#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"

namespace base {

class SampleVectorBase : public HistogramSamples {
 public:
  ~SampleVectorBase() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t CountOf(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  bool AddSubtract(SampleCountIterator* iter, Operation op) override;

  // The bucket that holds `value`, which must lie within the ranges.
  virtual size_t GetBucketIndex(int32_t value) const;

  // The count of bucket `index` (below counts_size()).
  int32_t SampleVectorCountAt(size_t index) const;

  const BucketRanges* bucket_ranges() const { return bucket_ranges_; }
  size_t counts_size() const { return counts_size_; }

 protected:
  SampleVectorBase(uint64_t id, const BucketRanges* bucket_ranges);
  SampleVectorBase(uint64_t id,
                   SamplesMetadata* meta,
                   const BucketRanges* bucket_ranges);

  // Attaches counts that already exist; whether counts are attached.
  virtual bool MountExistingCounts() const = 0;
  // Creates the counts array of counts_size() zeros; called under the
  // process-wide counts lock only.
  virtual int32_t* CreateCountsLocked() = 0;

  void MountCountsAndMoveSingleSample();
  void MoveSingleSampleToCounts();

  int32_t* counts() const { return counts_.load(std::memory_order_acquire); }
  void set_counts(int32_t* counts) const {
    counts_.store(counts, std::memory_order_release);
  }

 private:
  std::unique_ptr<SampleCountIterator> IterateImpl(bool extracting) const;

  const BucketRanges* const bucket_ranges_;
  const size_t counts_size_;
  mutable std::atomic<int32_t*> counts_{nullptr};
};

// Counts in ordinary memory.
class SampleVector : public SampleVectorBase {
 public:
  SampleVector(uint64_t id, const BucketRanges* bucket_ranges);
  ~SampleVector() override;

  bool IsSurelyEmpty() const override;
  std::string TextBody() const override;
  std::string TextHeader(std::string_view name, int32_t flags) const override;

 private:
  bool MountExistingCounts() const override;
  int32_t* CreateCountsLocked() override;

  std::vector<int32_t> owned_counts_;
};

// Counts in a persistent segment, made there the first time they are needed.
// When the segment cannot give them, they live in ordinary memory instead
// and are then neither shared nor kept.
class PersistentSampleVector : public SampleVectorBase {
 public:
  // `name` names the histogram in the report of a counts block that cannot
  // be found.
  PersistentSampleVector(std::string_view name,
                         uint64_t id,
                         const BucketRanges* bucket_ranges,
                         SamplesMetadata* meta,
                         const DelayedPersistentAllocation& counts);
  ~PersistentSampleVector() override;

  // Never asked of this kind of store.
  bool IsSurelyEmpty() const override;

 private:
  bool MountExistingCounts() const override;
  int32_t* CreateCountsLocked() override;
  // The block's counts, or null when it does not exist or is too short.
  int32_t* CountsOf(std::span<uint8_t> block) const;

  const DelayedPersistentAllocation persistent_counts_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
