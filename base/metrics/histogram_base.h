// A named histogram: counts of samples in buckets, recorded from any thread.
// Code gets histograms from the factories and the recording helpers; a
// histogram pointer stays valid for the rest of the process.
#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

#include <stdint.h>

#include <map>
#include <string>
#include <string_view>

#include "base/synchronization/lock.h"

namespace base {

class TimeDelta;

enum HistogramType {
  HISTOGRAM = 0,
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
};

class HistogramBase {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  enum Flags : int32_t {
    kNoFlags = 0x0,
    kUmaTargetedHistogramFlag = 0x1,
  };

  HistogramBase(std::string_view name,
                HistogramType type,
                Sample minimum,
                Sample maximum,
                size_t bucket_count);
  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  const std::string& histogram_name() const { return name_; }
  HistogramType type() const { return type_; }
  Sample declared_min() const { return minimum_; }
  Sample declared_max() const { return maximum_; }
  size_t bucket_count() const { return bucket_count_; }

  void Add(Sample value);
  void AddBoolean(bool value) { Add(value ? 1 : 0); }
  void AddTimeMilliseconds(TimeDelta time);
  void AddTimeMicroseconds(TimeDelta time);
  // Recorded only while the tick clock is the high-resolution counter.
  void AddTimeMicrosecondsIfHighResolution(TimeDelta time);

  // The count of samples recorded as `value` (after the clamping to the
  // underflow and overflow buckets of bucketed kinds).
  Count GetCount(Sample value) const;
  Count TotalCount() const;
  // The counts so far, by the value they were recorded as.
  std::map<Sample, Count> SnapshotSamples() const;
  // The value whose count a sample adds to.
  Sample ToRecordedValue(Sample value) const;

 private:

  const std::string name_;
  const HistogramType type_;
  const Sample minimum_;
  const Sample maximum_;
  const size_t bucket_count_;
  mutable Lock lock_;
  std::map<Sample, Count> samples_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
