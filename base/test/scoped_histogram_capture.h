// Counts the histogram samples recorded while it lives, by comparing
// snapshots. The process-wide histograms keep every sample of the run and
// are never reset, so a test that read them directly would also see what
// earlier tests (or an earlier repetition of itself) recorded; through a
// capture it sees only its own.
#ifndef BASE_TEST_SCOPED_HISTOGRAM_CAPTURE_H_
#define BASE_TEST_SCOPED_HISTOGRAM_CAPTURE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string_view>

#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/statistics_recorder.h"

namespace base::test {

class ScopedHistogramCapture {
 public:
  // Snapshots every histogram made so far; histograms made later start
  // from nothing.
  ScopedHistogramCapture() {
    for (HistogramBase* histogram : StatisticsRecorder::GetHistograms())
      start_.emplace(histogram->NameHash(), histogram->SnapshotAll());
  }
  ScopedHistogramCapture(const ScopedHistogramCapture&) = delete;
  ScopedHistogramCapture& operator=(const ScopedHistogramCapture&) = delete;
  ~ScopedHistogramCapture() = default;

  // The samples recorded into the bucket of `name` that holds `sample`
  // since the capture began (bucketed kinds clamp `sample` to 0 ..
  // 2147483646 first, as recording does).
  HistogramBase::Count GetBucketCount(std::string_view name,
                                      HistogramBase::Sample sample) const {
    const HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    std::unique_ptr<HistogramSamples> delta = Delta(histogram);
    if (!delta)
      return 0;
    if (histogram->Type() != SPARSE_HISTOGRAM) {
      if (sample < 0)
        sample = 0;
      if (sample > HistogramBase::kSampleType_MAX - 1)
        sample = HistogramBase::kSampleType_MAX - 1;
    }
    return delta->CountOf(sample);
  }

  // The samples of `name` recorded since the capture began.
  HistogramBase::Count GetTotalCount(std::string_view name) const {
    std::unique_ptr<HistogramSamples> delta =
        Delta(StatisticsRecorder::FindHistogram(name));
    return delta ? delta->TotalCount() : 0;
  }

  // The non-empty buckets of `name` since the capture began, by their
  // lower bound.
  std::map<HistogramBase::Sample, HistogramBase::Count> GetAllSamples(
      std::string_view name) const {
    std::map<HistogramBase::Sample, HistogramBase::Count> samples;
    std::unique_ptr<HistogramSamples> delta =
        Delta(StatisticsRecorder::FindHistogram(name));
    if (!delta)
      return samples;
    for (std::unique_ptr<SampleCountIterator> it = delta->Iterate();
         !it->Done(); it->Next()) {
      int32_t min = 0;
      int64_t max = 0;
      int32_t count = 0;
      it->Get(&min, &max, &count);
      samples[min] = count;
    }
    return samples;
  }

 private:
  std::unique_ptr<HistogramSamples> Delta(
      const HistogramBase* histogram) const {
    if (!histogram)
      return nullptr;
    std::unique_ptr<HistogramSamples> now = histogram->SnapshotAll();
    auto it = start_.find(histogram->NameHash());
    if (it != start_.end())
      now->Subtract(*it->second);
    return now;
  }

  std::map<uint64_t, std::unique_ptr<HistogramSamples>> start_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_HISTOGRAM_CAPTURE_H_
