// Estimates the time left from a stream of progress readings (bytes
// downloaded, percent installed), over a sliding window of recent samples.
// Used on its owner's sequence only.
#ifndef BRISEL_UPDATER_PROGRESS_SAMPLER_H_
#define BRISEL_UPDATER_PROGRESS_SAMPLER_H_

#include <stdint.h>

#include <deque>
#include <optional>
#include <utility>

#include "base/time/time.h"

namespace updater {

class ProgressSampler {
 public:
  // `minimum_range` is the shortest span of samples worth an estimate; it
  // must be at least one microsecond.
  ProgressSampler(base::TimeDelta window, base::TimeDelta minimum_range);
  ProgressSampler(const ProgressSampler&);
  ProgressSampler& operator=(const ProgressSampler&);
  ~ProgressSampler();

  void AddSample(int64_t value);
  // A value or time going backwards starts a fresh series: every sample,
  // this one included, is dropped.
  void AddSampleAt(base::Time time, int64_t value);
  void Reset();

  // None when the samples cannot tell (too few, too close together, stalled)
  // or `total` is 0 or already passed.
  std::optional<base::TimeDelta> EstimateRemaining(int64_t total) const;

 private:
  base::TimeDelta window_;
  base::TimeDelta minimum_range_;
  std::deque<std::pair<base::Time, int64_t>> samples_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_PROGRESS_SAMPLER_H_
