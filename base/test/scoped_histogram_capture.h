// Counts the histogram samples recorded while it lives. The process-wide
// histograms keep every sample of the run and are never reset, so a test
// that reads them directly also sees what earlier tests (or an earlier
// repetition of itself) recorded; through a capture it sees only its own.
#ifndef BASE_TEST_SCOPED_HISTOGRAM_CAPTURE_H_
#define BASE_TEST_SCOPED_HISTOGRAM_CAPTURE_H_

#include <map>
#include <string>
#include <string_view>

#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"

namespace base::test {

class ScopedHistogramCapture {
 public:
  // Remembers the counts of every histogram made so far; histograms made
  // later start from nothing.
  ScopedHistogramCapture() {
    for (HistogramBase* histogram : StatisticsRecorder::GetHistograms())
      start_.emplace(histogram->histogram_name(), histogram->SnapshotSamples());
  }
  ScopedHistogramCapture(const ScopedHistogramCapture&) = delete;
  ScopedHistogramCapture& operator=(const ScopedHistogramCapture&) = delete;
  ~ScopedHistogramCapture() = default;

  // The samples of `name` recorded as `sample` since the capture began
  // (after the histogram's clamping to its underflow and overflow buckets).
  HistogramBase::Count GetBucketCount(std::string_view name,
                                      HistogramBase::Sample sample) const {
    const HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    if (!histogram)
      return 0;
    return histogram->GetCount(sample) -
           StartCount(name, histogram->ToRecordedValue(sample));
  }

  // The samples of `name` recorded since the capture began.
  HistogramBase::Count GetTotalCount(std::string_view name) const {
    const HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    if (!histogram)
      return 0;
    HistogramBase::Count start = 0;
    auto it = start_.find(name);
    if (it != start_.end()) {
      for (const auto& [sample, count] : it->second)
        start += count;
    }
    return histogram->TotalCount() - start;
  }

 private:
  HistogramBase::Count StartCount(std::string_view name,
                                  HistogramBase::Sample recorded) const {
    auto it = start_.find(name);
    if (it == start_.end())
      return 0;
    auto sample = it->second.find(recorded);
    return sample == it->second.end() ? 0 : sample->second;
  }

  std::map<std::string,
           std::map<HistogramBase::Sample, HistogramBase::Count>,
           std::less<>>
      start_;
};

}  // namespace base::test

#endif  // BASE_TEST_SCOPED_HISTOGRAM_CAPTURE_H_
