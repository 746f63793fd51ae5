// The sample store of sparse histograms: an ordered map from value to
// count. It takes no lock; the histogram that owns it serialises access.
#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

#include <stdint.h>

#include <map>
#include <memory>

#include "base/metrics/histogram_samples.h"

namespace base {

class SampleMap : public HistogramSamples {
 public:
  explicit SampleMap(uint64_t id = 0);
  ~SampleMap() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t CountOf(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterate() const override;
  std::unique_ptr<SampleCountIterator> IterateExtracting() override;
  bool IsSurelyEmpty() const override;
  // Only single-value buckets ([v, v + 1)) fit.
  bool AddSubtract(SampleCountIterator* iter, Operation op) override;

 private:
  std::map<int32_t, int32_t> sample_counts_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_MAP_H_
