// The sample store of sparse histograms: an ordered map from value to
// count. It takes no lock; the histogram that owns it serialises access.
#ifndef BASE_METRICS_SAMPLE_MAP_H_
#define BASE_METRICS_SAMPLE_MAP_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>

#include "base/check.h"
#include "base/metrics/histogram_samples.h"

namespace base {

namespace internal {

// The count a map entry holds, by value or through a pointer to a shared
// atomic count; `take` clears it.
inline int32_t ReadCount(int32_t& count, bool take) {
  const int32_t value = count;
  if (take)
    count = 0;
  return value;
}
inline int32_t ReadCount(std::atomic<int32_t>* count, bool take) {
  return take ? count->exchange(0, std::memory_order_relaxed)
              : count->load(std::memory_order_relaxed);
}

// Entries of a value-to-count map in ascending value order, skipping zero
// counts; each is the bucket [value, value + 1).
template <typename Count>
class SampleMapIterator : public SampleCountIterator {
 public:
  SampleMapIterator(std::map<int32_t, Count>* counts, bool extracting)
      : it_(counts->begin()), end_(counts->end()), extracting_(extracting) {
    SkipEmpty();
  }

  bool Done() const override { return it_ == end_; }
  void Next() override {
    CHECK(!Done());
    ++it_;
    SkipEmpty();
  }
  void Get(int32_t* min, int64_t* max, int32_t* count) override {
    CHECK(!Done());
    *min = it_->first;
    *max = int64_t{it_->first} + 1;
    *count = ReadCount(it_->second, extracting_);
  }

 private:
  void SkipEmpty() {
    while (it_ != end_ && ReadCount(it_->second, false) == 0)
      ++it_;
  }

  typename std::map<int32_t, Count>::iterator it_;
  const typename std::map<int32_t, Count>::iterator end_;
  const bool extracting_;
};

}  // namespace internal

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
