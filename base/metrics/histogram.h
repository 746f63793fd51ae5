// The bucketed histogram kinds (exponential, linear, boolean and custom
// boundaries), which share one implementation over two sample vectors, and
// their factories. Factories never return null: invalid or contradictory
// arguments yield the dummy histogram, which drops every sample.
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_vector.h"

namespace base {

class TimeDelta;

// Exponentially spaced buckets over [minimum, maximum), with the underflow
// and overflow buckets.
HistogramBase* GetExponentialHistogram(std::string_view name,
                                       HistogramBase::Sample minimum,
                                       HistogramBase::Sample maximum,
                                       size_t bucket_count,
                                       int32_t flags);
// The exponential kind over whole milliseconds.
HistogramBase* GetTimesHistogram(std::string_view name,
                                 TimeDelta minimum,
                                 TimeDelta maximum,
                                 size_t bucket_count,
                                 int32_t flags);
HistogramBase* GetLinearHistogram(std::string_view name,
                                  HistogramBase::Sample minimum,
                                  HistogramBase::Sample maximum,
                                  size_t bucket_count,
                                  int32_t flags);
// Two buckets, false and true.
HistogramBase* GetBooleanHistogram(std::string_view name, int32_t flags);

class Histogram : public HistogramBase {
 public:
  // The exponential factory, under the name existing callers use.
  static HistogramBase* FactoryGet(std::string_view name,
                                   Sample minimum,
                                   Sample maximum,
                                   size_t bucket_count,
                                   int32_t flags) {
    return GetExponentialHistogram(name, minimum, maximum, bucket_count, flags);
  }

  // Fills `ranges` (bucket count + 1 boundaries) exponentially.
  static void InitializeBucketRanges(Sample minimum,
                                     Sample maximum,
                                     BucketRanges* ranges);

  // `name` must outlive the histogram (an interned copy); `ranges` is the
  // registered set.
  Histogram(std::string_view name, const BucketRanges* ranges);
  // Over stores built elsewhere (persistent memory).
  Histogram(std::string_view name,
            const BucketRanges* ranges,
            std::unique_ptr<SampleVectorBase> unlogged,
            std::unique_ptr<SampleVectorBase> logged);
  ~Histogram() override;

  // ranges[1] and ranges[bucket count - 1]; -1 with fewer than 3
  // boundaries.
  Sample declared_min() const;
  Sample declared_max() const;
  const BucketRanges* bucket_ranges() const { return bucket_ranges_; }
  Sample RangeAt(size_t i) const { return bucket_ranges_->range(i); }
  size_t BucketCount() const { return bucket_ranges_->bucket_count(); }

  uint64_t NameHash() const override;
  HistogramType Type() const override;
  bool MatchesArguments(Sample minimum,
                        Sample maximum,
                        size_t bucket_count) const override;
  void Add(Sample value) override;
  void AddCount(Sample value, int count) override;
  bool AddSamples(const HistogramSamples& samples) override;
  bool AddPickledSamples(PickleIterator* iter) override;
  uint32_t CheckConsistency(const HistogramSamples& samples) const override;
  std::unique_ptr<HistogramSamples> SnapshotAll() const override;
  std::unique_ptr<HistogramSamples> SnapshotUnlogged() const override;
  void MarkLogged(const HistogramSamples& logged) override;
  std::unique_ptr<HistogramSamples> TakeDelta() override;
  std::unique_ptr<HistogramSamples> TakeFinalDelta() const override;
  HistogramTextDict ToTextDict() const override;
  void SerializeInfo(Pickle* pickle) const override;
  HistogramParameters Parameters() const override;

 private:
  std::unique_ptr<SampleVector> NewSnapshot() const;

  const BucketRanges* const bucket_ranges_;
  const std::unique_ptr<SampleVectorBase> unlogged_samples_;
  const std::unique_ptr<SampleVectorBase> logged_samples_;
};

class LinearHistogram : public Histogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name,
                                   Sample minimum,
                                   Sample maximum,
                                   size_t bucket_count,
                                   int32_t flags) {
    return GetLinearHistogram(name, minimum, maximum, bucket_count, flags);
  }

  // Fills `ranges` evenly.
  static void InitializeBucketRanges(Sample minimum,
                                     Sample maximum,
                                     BucketRanges* ranges);

  using Histogram::Histogram;
  HistogramType Type() const override;
};

class BooleanHistogram : public Histogram {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags) {
    return GetBooleanHistogram(name, flags);
  }

  using Histogram::Histogram;
  HistogramType Type() const override;
};

// Boundaries given by a list; only ever rebuilt from persistent memory.
class CustomHistogram : public Histogram {
 public:
  // The list plus 0 and 2147483647, sorted, duplicates removed, with its
  // checksum.
  static std::unique_ptr<BucketRanges> CreateBucketRanges(
      std::vector<Sample> custom_ranges);

  using Histogram::Histogram;
  HistogramType Type() const override;
  void SerializeInfo(Pickle* pickle) const override;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
