/*
 * Exercises the recording helpers end to end: a helper records by name, StatisticsRecorder finds
 * the histogram under that name, and a ScopedHistogramCapture reports the counts. Histograms
 * outlive the test that made them, so exact counts are read through a capture, which leaves out
 * samples recorded before it was constructed. A capture therefore has to be created before the
 * calls it is meant to measure.
 */
#include "base/metrics/histogram_functions.h"

#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/scoped_histogram_capture.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The cast is unchecked, so the name must belong to a bucketed histogram and not, for example, a
// sparse one. A null result stays null, which lets callers assert on it.
Histogram* Bucketed(std::string_view name) {
  return static_cast<Histogram*>(StatisticsRecorder::FindHistogram(name));
}

// Five samples land in three buckets: 0 and -4 in bucket 0, 2 in its own bucket, and 5 and 9 in
// the overflow bucket that starts at 5.
TEST(HistogramFunctionsTest, ExactLinearHasOverflowAndUnderflowBuckets) {
  test::ScopedHistogramCapture capture;
  UmaHistogramExactLinear("Test.ExactLinear", 0, 5);
  UmaHistogramExactLinear("Test.ExactLinear", 2, 5);
  UmaHistogramExactLinear("Test.ExactLinear", 5, 5);
  UmaHistogramExactLinear("Test.ExactLinear", 9, 5);
  UmaHistogramExactLinear("Test.ExactLinear", -4, 5);
  Histogram* histogram = Bucketed("Test.ExactLinear");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->Type(), LINEAR_HISTOGRAM);
  // 0, 1, 2, 3, 4, 5, 2147483647: value 5 and above overflow.
  ASSERT_EQ(histogram->BucketCount(), 6u);
  for (size_t i = 0; i <= 5; ++i)
    EXPECT_EQ(histogram->RangeAt(i), static_cast<int>(i));
  // Six buckets have seven bounds; the last bound closes the overflow bucket.
  EXPECT_EQ(histogram->RangeAt(6), HistogramBase::kSampleType_MAX);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 0), 2);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 1), 0);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 2), 1);
  EXPECT_EQ(capture.GetBucketCount("Test.ExactLinear", 5), 2);
  EXPECT_EQ(capture.GetTotalCount("Test.ExactLinear"), 5);
}

// The second and third calls must reach the histogram the first one made, or the count of 2 for
// 123456 would not add up. A negative value such as -7 gets a count of its own here instead of an
// underflow bucket.
TEST(HistogramFunctionsTest, OneHistogramPerName) {
  test::ScopedHistogramCapture capture;
  UmaHistogramSparse("Test.Sparse", 123456);
  UmaHistogramSparse("Test.Sparse", 123456);
  UmaHistogramSparse("Test.Sparse", -7);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram("Test.Sparse");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->Type(), SPARSE_HISTOGRAM);
  EXPECT_EQ(capture.GetBucketCount("Test.Sparse", 123456), 2);
  EXPECT_EQ(capture.GetBucketCount("Test.Sparse", -7), 1);
  // Looking up a name nobody has recorded gives null; the lookup does not create a histogram.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("Test.Absent"), nullptr);
}

// Each row pairs a helper with the arguments its histogram must match, with time bounds in
// milliseconds: 3 minutes is 180000 and 1 hour is 3600000. The lambdas capture nothing, which is
// what lets them convert to plain function pointers.
TEST(HistogramFunctionsTest, HelpersUseTheirShapes) {
  struct Case {
    void (*record)();
    const char* name;
    HistogramType type;
    int minimum;
    int maximum;
    size_t buckets;
  } cases[] = {
      {[] { UmaHistogramTimes("Test.Fn.Times", Milliseconds(250)); },
       "Test.Fn.Times", HISTOGRAM, 1, 10000, 50},
      {[] { UmaHistogramMediumTimes("Test.Fn.Medium", Seconds(1)); },
       "Test.Fn.Medium", HISTOGRAM, 1, 180000, 50},
      {[] { UmaHistogramLongTimes("Test.Fn.Long", Seconds(1)); },
       "Test.Fn.Long", HISTOGRAM, 1, 3600000, 50},
      {[] { UmaHistogramLongTimes100("Test.Fn.Long100", Seconds(1)); },
       "Test.Fn.Long100", HISTOGRAM, 1, 3600000, 100},
      {[] { UmaHistogramCounts100("Test.Fn.Counts100", 7); },
       "Test.Fn.Counts100", HISTOGRAM, 1, 100, 50},
      {[] { UmaHistogramCounts10M("Test.Fn.Counts10M", 7); },
       "Test.Fn.Counts10M", HISTOGRAM, 1, 10000000, 50},
      {[] { UmaHistogramPercentage("Test.Fn.Percent", 7); }, "Test.Fn.Percent",
       LINEAR_HISTOGRAM, 1, 101, 102},
      {[] { UmaHistogramBoolean("Test.Fn.Boolean", true); }, "Test.Fn.Boolean",
       BOOLEAN_HISTOGRAM, 1, 2, 3},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row keeps the expected total at 1, whatever was recorded under that
    // name earlier in the process.
    test::ScopedHistogramCapture capture;
    c.record();
    Histogram* histogram = Bucketed(c.name);
    ASSERT_NE(histogram, nullptr) << c.name;
    EXPECT_EQ(histogram->Type(), c.type) << c.name;
    EXPECT_TRUE(histogram->MatchesArguments(c.minimum, c.maximum, c.buckets))
        << c.name;
    EXPECT_TRUE(histogram->HasFlags(HistogramBase::kUmaTargetedHistogramFlag));
    EXPECT_EQ(capture.GetTotalCount(c.name), 1) << c.name;
  }
}

TEST(HistogramFunctionsTest, TimesAreRecordedInMilliseconds) {
  test::ScopedHistogramCapture capture;
  UmaHistogramTimes("Test.Times", Milliseconds(250));
  UmaHistogramTimes("Test.Times", Seconds(60));
  // The longest span saturates to 2147483647 ms, so it joins the 60000 ms sample in the bucket
  // that starts at 10000.
  UmaHistogramTimes("Test.Times", TimeDelta::Max());
  EXPECT_EQ(capture.GetBucketCount("Test.Times", 250), 1);
  // Beyond the maximum is the overflow bucket, whatever the span.
  EXPECT_EQ(capture.GetBucketCount("Test.Times", 10000), 2);
}

// Two samples precede the capture and one more 5 follows, so the capture sees one while the
// histogram holds at least three. That last check is a lower bound because running the test again
// in the same process adds to the same histogram.
TEST(HistogramCaptureTest, CountsOnlyWhatIsRecordedWhileItLives) {
  UmaHistogramSparse("Test.Captured", 5);
  UmaHistogramSparse("Test.Captured", 5);
  test::ScopedHistogramCapture capture;
  EXPECT_EQ(capture.GetBucketCount("Test.Captured", 5), 0);
  UmaHistogramSparse("Test.Captured", 5);
  UmaHistogramSparse("Test.Captured", 6);
  UmaHistogramSparse("Test.MadeDuringTheCapture", 1);
  EXPECT_EQ(capture.GetBucketCount("Test.Captured", 5), 1);
  EXPECT_EQ(capture.GetTotalCount("Test.Captured"), 2);
  EXPECT_EQ(capture.GetTotalCount("Test.MadeDuringTheCapture"), 1);
  // Asking for a name without a histogram gives 0 and does not fail.
  EXPECT_EQ(capture.GetTotalCount("Test.NeverMade"), 0);
  EXPECT_EQ(
      capture.GetAllSamples("Test.Captured"),
      (std::map<HistogramBase::Sample, HistogramBase::Count>{{5, 1}, {6, 1}}));
  // The histogram itself keeps every sample.
  EXPECT_GE(StatisticsRecorder::FindHistogram("Test.Captured")
                ->SnapshotAll()
                ->CountOf(5),
            3);
}

}  // namespace
}  // namespace base
