#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(HistogramFunctionsTest, ExactLinearHasOverflowAndUnderflowBuckets) {
  test::ScopedHistogramCapture capture;
  UmaHistogramExactLinear("Test.ExactLinear", 0, 3);
  UmaHistogramExactLinear("Test.ExactLinear", 2, 3);
  UmaHistogramExactLinear("Test.ExactLinear", 3, 3);
  UmaHistogramExactLinear("Test.ExactLinear", 9, 3);
  UmaHistogramExactLinear("Test.ExactLinear", -4, 3);
  HistogramBase* histogram =
      StatisticsRecorder::FindHistogram("Test.ExactLinear");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->type(), LINEAR_HISTOGRAM);
  EXPECT_EQ(histogram->bucket_count(), 4u);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 0), 2);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 1), 0);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 2), 1);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 3), 2);
  // Below the minimum counts as the underflow bucket, above as overflow.
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", -4), 2);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 9), 2);
  EXPECT_EQ(capture.GetTotalCount("Test.ExactLinear"), 5);
}

TEST(HistogramFunctionsTest, OneHistogramPerName) {
  test::ScopedHistogramCapture capture;
  UmaHistogramSparse("Test.Sparse", 123456);
  UmaHistogramSparse("Test.Sparse", 123456);
  UmaHistogramSparse("Test.Sparse", -7);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram("Test.Sparse");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(capture.GetBucketCount("Test.Sparse", 123456), 2);
  EXPECT_EQ(capture.GetBucketCount("Test.Sparse", -7), 1);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Test.Absent"), nullptr);
}

TEST(HistogramFunctionsTest, TimesAreRecordedInMilliseconds) {
  test::ScopedHistogramCapture capture;
  UmaHistogramTimes("Test.Times", Milliseconds(250));
  UmaHistogramTimes("Test.Times", Seconds(60));
  HistogramBase* histogram = StatisticsRecorder::FindHistogram("Test.Times");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->declared_min(), 1);
  EXPECT_EQ(histogram->declared_max(), 10000);
  EXPECT_EQ(capture.GetBucketCount("Test.Times", 250), 1);
  EXPECT_EQ(capture.GetBucketCount("Test.Times", 10000), 1);
}

TEST(HistogramCaptureTest, CountsOnlyWhatIsRecordedWhileItLives) {
  UmaHistogramSparse("Test.Captured", 5);
  UmaHistogramSparse("Test.Captured", 5);
  {
    test::ScopedHistogramCapture capture;
    EXPECT_EQ(capture.GetBucketCount("Test.Captured", 5), 0);
    UmaHistogramSparse("Test.Captured", 5);
    UmaHistogramSparse("Test.Captured", 6);
    UmaHistogramSparse("Test.MadeDuringTheCapture", 1);
    EXPECT_EQ(capture.GetBucketCount("Test.Captured", 5), 1);
    EXPECT_EQ(capture.GetTotalCount("Test.Captured"), 2);
    EXPECT_EQ(capture.GetTotalCount("Test.MadeDuringTheCapture"), 1);
    EXPECT_EQ(capture.GetTotalCount("Test.NeverMade"), 0);
  }
  // The histograms themselves keep every sample.
  EXPECT_GE(StatisticsRecorder::FindHistogram("Test.Captured")->GetCount(5), 3);
}

TEST(HistogramFunctionsTest, BooleansCountFalseAndTrueApart) {
  UmaHistogramBoolean("Test.Boolean", true);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram("Test.Boolean");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->type(), BOOLEAN_HISTOGRAM);
  const HistogramBase::Count falses = histogram->GetCount(0);
  const HistogramBase::Count trues = histogram->GetCount(1);
  UmaHistogramBoolean("Test.Boolean", false);
  UmaHistogramBoolean("Test.Boolean", false);
  UmaHistogramBoolean("Test.Boolean", true);
  EXPECT_EQ(histogram->GetCount(0), falses + 2);
  EXPECT_EQ(histogram->GetCount(1), trues + 1);
}

}  // namespace
}  // namespace base
