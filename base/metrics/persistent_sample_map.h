// The sample store of sparse histograms in persistent memory: one published
// record per value in the segment, found again through the segment's sample
// record index. It takes no lock; the sparse histogram that owns it
// serialises access.
#ifndef BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
#define BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"

namespace base {

class PersistentSampleMap : public HistogramSamples {
 public:
  PersistentSampleMap(uint64_t id,
                      PersistentHistogramAllocator* allocator,
                      SamplesMetadata* meta);
  ~PersistentSampleMap() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t CountOf(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  // Never asked of this kind of store.
  bool IsSurelyEmpty() const override;
  // Only single-value buckets ([v, v + 1)) fit.
  bool AddSubtract(SampleCountIterator* iter, Operation op) override;

  // The report of a record that could not be made in a segment that is
  // not full.
  static void ReportCreateRecordFailure(bool corrupt);

 private:
  // The count of `value`, importing records until it is found; null when
  // the segment has none.
  std::atomic<int32_t>* Find(int32_t value) const;
  // The count of `value`, made when missing (in ordinary memory when the
  // segment cannot take a record).
  std::atomic<int32_t>* Storage(int32_t value);
  // Maps the records handed out until `until` (all when none); the count of
  // `until` when it was among them.
  std::atomic<int32_t>* Import(std::optional<int32_t> until) const;

  PersistentHistogramAllocator* const allocator_;
  mutable std::unique_ptr<SampleRecordIndex::SampleRecordList> records_;
  mutable std::map<int32_t, std::atomic<int32_t>*> sample_counts_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
