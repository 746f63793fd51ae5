/*
 * Checks that durations and validation results land in the intended histograms and buckets. Each
 * test notes the bucket counts it cares about, records samples through the logging functions and
 * compares the growth, then looks the histogram up to check its declared limits. Comparing growth
 * keeps the expectations independent of the starting counts.
 */
#include "components/update_client/update_client_metrics.h"

#include <string>

#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace update_client::metrics {
namespace {

using base::HistogramBase;

class UpdateClientMetricsTest : public testing::Test {
 protected:
  // The samples recorded into the bucket of `name` that holds `sample`
  // since the test began.
  HistogramBase::Count CountOf(const std::string& name,
                               HistogramBase::Sample sample) const {
    return histograms_.GetBucketCount(name, sample);
  }

  // Returns null when no histogram of that name is registered. The tests therefore log first,
  // which creates it, and assert the pointer before they read the limits.
  static const base::Histogram* Find(const char* name) {
    return static_cast<const base::Histogram*>(
        base::StatisticsRecorder::FindHistogram(name));
  }

 private:
  base::test::ScopedHistogramCapture histograms_;
};

TEST_F(UpdateClientMetricsTest, DownloadTimesGoToTheAppAndTheCommonHistogram) {
  const HistogramBase::Count app_ms =
      CountOf("UpdateClient.DownloadTime2.app1", 1);
  const HistogramBase::Count all_ms = CountOf("UpdateClient.DownloadTime2", 1);
  const HistogramBase::Count app_over =
      CountOf("UpdateClient.DownloadTime2.app1", 3600000);
  const HistogramBase::Count all_over =
      CountOf("UpdateClient.DownloadTime2", 3600000);
  // 1500 microseconds are cut to 1 ms and land in the bucket of 1. Two hours exceed the limit of
  // 3600000 ms and land in the bucket that holds the limit itself.
  LogDownloadDuration(base::Microseconds(1500), "app1");
  LogDownloadDuration(base::Hours(2), "app1");
  EXPECT_EQ(CountOf("UpdateClient.DownloadTime2.app1", 1), app_ms + 1);
  EXPECT_EQ(CountOf("UpdateClient.DownloadTime2", 1), all_ms + 1);
  EXPECT_EQ(CountOf("UpdateClient.DownloadTime2.app1", 3600000), app_over + 1);
  EXPECT_EQ(CountOf("UpdateClient.DownloadTime2", 3600000), all_over + 1);
  const base::Histogram* histogram = Find("UpdateClient.DownloadTime2");
  ASSERT_TRUE(histogram);
  EXPECT_EQ(histogram->declared_min(), 1);
  EXPECT_EQ(histogram->declared_max(), 3600000);
  EXPECT_EQ(histogram->BucketCount(), 50u);
}

TEST_F(UpdateClientMetricsTest, EachSuffixHasItsOwnUnzipHistogram) {
  const HistogramBase::Count a = CountOf("UpdateClient.UnzipTime.a", 250);
  const HistogramBase::Count b = CountOf("UpdateClient.UnzipTime.b", 250);
  const HistogramBase::Count all = CountOf("UpdateClient.UnzipTime", 250);
  LogUnzipDuration(base::Milliseconds(250), "a");
  LogUnzipDuration(base::Milliseconds(250), "b");
  // Each suffixed histogram gets its own sample only, while the common one gets both, hence the
  // growth of 2.
  EXPECT_EQ(CountOf("UpdateClient.UnzipTime.a", 250), a + 1);
  EXPECT_EQ(CountOf("UpdateClient.UnzipTime.b", 250), b + 1);
  EXPECT_EQ(CountOf("UpdateClient.UnzipTime", 250), all + 2);
  const base::Histogram* histogram = Find("UpdateClient.UnzipTime");
  ASSERT_TRUE(histogram);
  // Three minutes in milliseconds.
  EXPECT_EQ(histogram->declared_max(), 180000);
  // An infinite duration counts as the largest value.
  const HistogramBase::Count over = CountOf("UpdateClient.UnzipTime", 180000);
  LogUnzipDuration(base::TimeDelta::Max(), "a");
  EXPECT_EQ(CountOf("UpdateClient.UnzipTime", 180000), over + 1);
}

TEST_F(UpdateClientMetricsTest, CupValidation) {
  // A boolean histogram keeps true in bucket 1 and false in bucket 0, so one success and two
  // failures add 1 and 2.
  const HistogramBase::Count valid =
      CountOf("UpdateClient.CupValidationResult", 1);
  const HistogramBase::Count invalid =
      CountOf("UpdateClient.CupValidationResult", 0);
  const HistogramBase::Count time =
      CountOf("UpdateClient.CupValidationTime", 3);
  LogCupValidation(true);
  LogCupValidation(false);
  LogCupValidation(false);
  // Just under 4 ms: the value is cut to 3 and not rounded up.
  LogCupValidationDuration(base::Microseconds(3999));
  EXPECT_EQ(CountOf("UpdateClient.CupValidationResult", 1), valid + 1);
  EXPECT_EQ(CountOf("UpdateClient.CupValidationResult", 0), invalid + 2);
  EXPECT_EQ(CountOf("UpdateClient.CupValidationTime", 3), time + 1);
  const base::Histogram* histogram = Find("UpdateClient.CupValidationTime");
  ASSERT_TRUE(histogram);
  // Ten seconds in milliseconds.
  EXPECT_EQ(histogram->declared_max(), 10000);
}

}  // namespace
}  // namespace update_client::metrics
