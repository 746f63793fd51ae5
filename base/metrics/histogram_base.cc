#include "base/metrics/histogram_base.h"

#include <limits>

#include "base/time/time.h"

namespace base {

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

void HistogramBase::Add(Sample value) {
  if (type_ != SPARSE_HISTOGRAM) {
    // Below the minimum is the underflow bucket, from the maximum on the
    // overflow bucket.
    if (value < minimum_)
      value = minimum_ > 0 ? minimum_ - 1 : minimum_;
    else if (value >= maximum_)
      value = maximum_;
  }
  AutoLock lock(lock_);
  ++samples_[value];
}

void HistogramBase::AddTimeMilliseconds(TimeDelta time) {
  int64_t ms = time.InMilliseconds();
  if (ms > std::numeric_limits<Sample>::max())
    ms = std::numeric_limits<Sample>::max();
  if (ms < std::numeric_limits<Sample>::min())
    ms = std::numeric_limits<Sample>::min();
  Add(static_cast<Sample>(ms));
}

void HistogramBase::AddTimeMicroseconds(TimeDelta time) {
  int64_t us = time.InMicroseconds();
  if (us > std::numeric_limits<Sample>::max())
    us = std::numeric_limits<Sample>::max();
  if (us < std::numeric_limits<Sample>::min())
    us = std::numeric_limits<Sample>::min();
  Add(static_cast<Sample>(us));
}

void HistogramBase::AddTimeMicrosecondsIfHighResolution(TimeDelta time) {
  if (TimeTicks::IsHighResolution())
    AddTimeMicroseconds(time);
}

HistogramBase::Count HistogramBase::GetCount(Sample value) const {
  if (type_ != SPARSE_HISTOGRAM) {
    if (value < minimum_)
      value = minimum_ > 0 ? minimum_ - 1 : minimum_;
    else if (value >= maximum_)
      value = maximum_;
  }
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

}  // namespace base
