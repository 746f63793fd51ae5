/*
 * Keeps a queue of timed readings and extrapolates from its oldest and newest entries. AddSample
 * stamps the current time and hands over to AddSampleAt, which clears the queue on a step
 * backwards, so times and values never decrease from front to back. EstimateRemaining relies on
 * that order when it subtracts the ends.
 */
#include "brisel/updater/progress_sampler.h"

#include <cmath>
#include <limits>

#include "base/check_op.h"

namespace updater {

ProgressSampler::ProgressSampler(base::TimeDelta window,
                                 base::TimeDelta minimum_range)
    : window_(window), minimum_range_(minimum_range) {
  CHECK_GE(minimum_range_.InMicroseconds(), 1);
}

ProgressSampler::ProgressSampler(const ProgressSampler&) = default;
ProgressSampler& ProgressSampler::operator=(const ProgressSampler&) = default;
ProgressSampler::~ProgressSampler() = default;

void ProgressSampler::AddSample(int64_t value) {
  AddSampleAt(base::Time::Now(), value);
}

void ProgressSampler::AddSampleAt(base::Time time, int64_t value) {
  if (!samples_.empty() &&
      (value < samples_.back().second || time < samples_.back().first)) {
    samples_.clear();
    return;
  }
  samples_.emplace_back(time, value);
  // Stops at two samples even when they lie further apart than the window, since a rate needs both
  // ends.
  while (samples_.size() >= 3 &&
         samples_.back().first - samples_.front().first > window_) {
    samples_.pop_front();
  }
}

void ProgressSampler::Reset() {
  samples_.clear();
}

std::optional<base::TimeDelta> ProgressSampler::EstimateRemaining(
    int64_t total) const {
  if (total == 0 || samples_.size() < 2) {
    return std::nullopt;
  }
  const base::TimeDelta span = samples_.back().first - samples_.front().first;
  if (span <= minimum_range_) {
    return std::nullopt;
  }
  const int64_t newest = samples_.back().second;
  if (total < newest) {
    return std::nullopt;
  }
  if (total == newest) {
    return base::TimeDelta();
  }
  const double rate = static_cast<double>(newest - samples_.front().second) /
                      static_cast<double>(span.InMilliseconds());
  // The negated test also refuses NaN, which 0 / 0 gives when a stalled span is under one
  // millisecond.
  if (!(rate > 0)) {
    return std::nullopt;
  }
  const double remaining_ms =
      (static_cast<double>(total - newest) + rate - 1) / rate;
  const double remaining_us = remaining_ms * 1000;
  // Saturate: the count cannot hold every double.
  if (std::isnan(remaining_us)) {
    // Reached when progress falls in a span under one millisecond: the rate is infinite, and
    // infinity / infinity is NaN.
    return base::TimeDelta();
  }
  // As a double this literal is 2^63, one past the largest int64_t, so equality must saturate too;
  // casting it would be undefined.
  if (remaining_us >= 9223372036854775807.0) {
    return base::TimeDelta::FromMicroseconds(
        std::numeric_limits<int64_t>::max());
  }
  if (remaining_us <= -9223372036854775808.0) {
    return base::TimeDelta::FromMicroseconds(
        std::numeric_limits<int64_t>::min());
  }
  return base::TimeDelta::FromMicroseconds(static_cast<int64_t>(remaining_us));
}

}  // namespace updater
