#include "base/metrics/histogram_base.h"

#include <limits>

#include "base/time/time.h"

namespace base {

namespace {

HistogramBase::Sample SaturatedSample(int64_t value) {
  if (value > std::numeric_limits<HistogramBase::Sample>::max())
    return std::numeric_limits<HistogramBase::Sample>::max();
  if (value < std::numeric_limits<HistogramBase::Sample>::min())
    return std::numeric_limits<HistogramBase::Sample>::min();
  return static_cast<HistogramBase::Sample>(value);
}

}  // namespace

HistogramBase::HistogramBase(std::string_view name,
                             HistogramType type,
                             Sample minimum,
                             Sample maximum,
                             size_t bucket_count)
    : name_(name),
      type_(type),
      minimum_(minimum),
      maximum_(maximum),
      bucket_count_(bucket_count) {}

HistogramBase::~HistogramBase() = default;

HistogramBase::Sample HistogramBase::ToRecordedValue(Sample value) const {
  if (type_ == SPARSE_HISTOGRAM)
    return value;
  // Below the minimum is the underflow bucket, from the maximum on the
  // overflow bucket.
  if (value < minimum_)
    return minimum_ > 0 ? minimum_ - 1 : minimum_;
  return value >= maximum_ ? maximum_ : value;
}

void HistogramBase::Add(Sample value) {
  value = ToRecordedValue(value);
  AutoLock lock(lock_);
  ++samples_[value];
}

void HistogramBase::AddTimeMilliseconds(TimeDelta time) {
  Add(SaturatedSample(time.InMilliseconds()));
}

void HistogramBase::AddTimeMicroseconds(TimeDelta time) {
  Add(SaturatedSample(time.InMicroseconds()));
}

void HistogramBase::AddTimeMicrosecondsIfHighResolution(TimeDelta time) {
  if (TimeTicks::IsHighResolution())
    AddTimeMicroseconds(time);
}

HistogramBase::Count HistogramBase::GetCount(Sample value) const {
  value = ToRecordedValue(value);
  AutoLock lock(lock_);
  auto it = samples_.find(value);
  return it == samples_.end() ? 0 : it->second;
}

HistogramBase::Count HistogramBase::TotalCount() const {
  AutoLock lock(lock_);
  Count total = 0;
  for (const auto& [sample, count] : samples_)
    total += count;
  return total;
}

std::map<HistogramBase::Sample, HistogramBase::Count>
HistogramBase::SnapshotSamples() const {
  AutoLock lock(lock_);
  return samples_;
}

}  // namespace base
