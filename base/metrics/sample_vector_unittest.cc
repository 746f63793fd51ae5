/*
 * Exercises the vector store in ordinary memory: when it leaves the single-sample word, how values
 * map to buckets, and how stores are merged, extracted and pickled. It also covers the report of a
 * wrapped count and a run of concurrent writers against an extracting thread. Each test builds its
 * own ranges, which must outlive the stores that point to them.
 */
#include "base/metrics/sample_vector.h"

#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "base/metrics/histogram.h"
#include "base/pickle.h"
#include "base/test/check_death.h"
#include "base/test/scoped_histogram_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The last value is the exclusive upper end, so n values make n - 1 buckets. The checksum is reset
// once all boundaries are set, as it depends on them.
std::unique_ptr<BucketRanges> Make(const std::vector<int32_t>& values) {
  auto ranges = std::make_unique<BucketRanges>(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    ranges->set_range(i, values[i]);
  ranges->ResetChecksum();
  return ranges;
}

// Exposes whether the counts array exists.
class TestSampleVector : public SampleVector {
 public:
  using SampleVector::SampleVector;
  bool has_counts() const { return counts() != nullptr; }
  uint32_t word() const { return meta()->single_sample.load(); }
};

TEST(SampleVectorTest, OneBucketStaysInTheSingleSampleWord) {
  auto ranges = Make({0, 1, 2, kMax});
  TestSampleVector samples(1, ranges.get());
  samples.Accumulate(5, 1);
  samples.Accumulate(5, 1);
  EXPECT_FALSE(samples.has_counts());
  // Value 5 lies in bucket 2, [2, 2147483647), and was added twice, so one half of the word holds
  // bucket 2 and the other a count of 2.
  EXPECT_EQ(samples.word(), (2u << 16) | 2u);
  EXPECT_EQ(samples.sum(), 10);
  EXPECT_EQ(samples.redundant_count(), 2);
  EXPECT_EQ(samples.TotalCount(), 2);
  EXPECT_EQ(samples.SampleVectorCountAt(2), 2);
  EXPECT_EQ(samples.SampleVectorCountAt(1), 0);

  // The word can serve only one bucket, so a sample for bucket 1 forces the move. The two samples
  // of bucket 2 must arrive in the array with it.
  samples.Accumulate(1, 1);
  EXPECT_TRUE(samples.has_counts());
  EXPECT_EQ(samples.word(), kDisabledSingleSample);
  EXPECT_EQ(samples.SampleVectorCountAt(0), 0);
  EXPECT_EQ(samples.SampleVectorCountAt(1), 1);
  EXPECT_EQ(samples.SampleVectorCountAt(2), 2);
  EXPECT_EQ(samples.TotalCount(), 3);
  EXPECT_FALSE(samples.IsSurelyEmpty());
}

TEST(SampleVectorTest, CountsThatDoNotFitTheWordMountAtOnce) {
  auto ranges = Make({0, 1, 2, kMax});
  // None of these fits an unsigned 16-bit count. The low 16 bits of 65536 and -65536 are zero, so
  // mere truncation would lose them unnoticed.
  struct Case {
    int32_t count;
  } cases[] = {{65536}, {-1}, {-65536}};
  for (const Case& c : cases) {
    TestSampleVector samples(1, ranges.get());
    samples.Accumulate(1, c.count);
    EXPECT_TRUE(samples.has_counts()) << c.count;
    EXPECT_EQ(samples.SampleVectorCountAt(1), c.count);
  }
  // 65535 in one bucket fits; one more moves to the counts.
  TestSampleVector samples(1, ranges.get());
  samples.Accumulate(1, 65535);
  EXPECT_FALSE(samples.has_counts());
  samples.Accumulate(1, 1);
  EXPECT_TRUE(samples.has_counts());
  EXPECT_EQ(samples.SampleVectorCountAt(1), 65536);
}

TEST(SampleVectorTest, BucketIndexes) {
  // 0, 1, ..., 10, 2147483647: the exact-linear shortcut.
  std::vector<int32_t> linear;
  for (int i = 0; i <= 10; ++i)
    linear.push_back(i);
  linear.push_back(kMax);
  auto exact = Make(linear);
  // Eleven buckets whose last lower boundary, 10, equals its index, which selects the shortcut.
  // Values from 11 up share bucket 10.
  SampleVector exact_samples(1, exact.get());
  EXPECT_EQ(exact_samples.GetBucketIndex(7), 7u);
  EXPECT_EQ(exact_samples.GetBucketIndex(0), 0u);
  EXPECT_EQ(exact_samples.GetBucketIndex(10), 10u);
  EXPECT_EQ(exact_samples.GetBucketIndex(11), 10u);
  EXPECT_EQ(exact_samples.GetBucketIndex(kMax - 1), 10u);

  // The last lower boundary is 1000, not 4, so the binary search runs. The cases take values on
  // both sides of the inner boundaries, such as 99 and 100.
  auto spread = Make({0, 1, 10, 100, 1000, kMax});
  SampleVector samples(1, spread.get());
  struct Case {
    int32_t value;
    size_t bucket;
  } cases[] = {{0, 0},   {1, 1},   {9, 1},    {10, 2},      {99, 2},
               {100, 3}, {999, 3}, {1000, 4}, {kMax - 1, 4}};
  for (const Case& c : cases)
    EXPECT_EQ(samples.GetBucketIndex(c.value), c.bucket) << c.value;
  // The accepted range is half open: -1 lies below the first boundary, and the last boundary
  // itself is already outside.
  EXPECT_CHECK_DEATH(samples.GetBucketIndex(-1));
  EXPECT_CHECK_DEATH(samples.GetBucketIndex(kMax));
}

TEST(SampleVectorTest, AddSubtractAndExtract) {
  auto ranges = Make({0, 1, 10, 100, kMax});
  SampleVector a(1, ranges.get());
  a.Accumulate(5, 3);
  a.Accumulate(50, 2);
  SampleVector b(1, ranges.get());
  EXPECT_TRUE(b.Add(a));
  EXPECT_EQ(b.CountOf(5), 3);
  EXPECT_EQ(b.CountOf(50), 2);
  // 5 * 3 + 50 * 2 = 115.
  EXPECT_EQ(b.sum(), 115);
  EXPECT_TRUE(b.Subtract(a));
  EXPECT_EQ(b.TotalCount(), 0);
  EXPECT_EQ(b.sum(), 0);

  // Extracting moves the samples, so the source must end with zero counts, sum and redundant
  // count.
  SampleVector c(1, ranges.get());
  EXPECT_TRUE(c.Extract(a));
  EXPECT_EQ(c.TotalCount(), 5);
  EXPECT_EQ(a.TotalCount(), 0);
  EXPECT_EQ(a.sum(), 0);
  EXPECT_EQ(a.redundant_count(), 0);

  // A store of other boundaries does not fit.
  auto other = Make({0, 2, 10, 100, kMax});
  SampleVector d(1, other.get());
  // Value 3 lands in [2, 10), while bucket 1 of the target is [1, 10), so the lower boundaries
  // differ and the merge is refused.
  d.Accumulate(3, 1);
  EXPECT_FALSE(c.Add(d));
}

TEST(SampleVectorTest, PickledSamplesAddUp) {
  auto ranges = Make({0, 1, 10, 100, kMax});
  SampleVector source(1, ranges.get());
  source.Accumulate(5, 3);
  source.Accumulate(500, 1);
  Pickle pickle;
  source.Serialize(&pickle);
  SampleVector target(1, ranges.get());
  PickleIterator iter(pickle);
  EXPECT_TRUE(target.AddPickled(&iter));
  EXPECT_EQ(target.CountOf(5), 3);
  EXPECT_EQ(target.CountOf(500), 1);
  EXPECT_EQ(target.sum(), source.sum());

  // Every cut of the pickle is read as far as it goes, without a crash.
  for (size_t length = 0; length < pickle.data().size(); ++length) {
    Pickle cut(pickle.data().substr(0, length));
    PickleIterator cut_iter(cut);
    // A new target for each cut keeps totals from adding up across rounds. The result of
    // AddPickled is left unchecked; the total may not exceed the 3 + 1 samples pickled.
    SampleVector partial(1, ranges.get());
    partial.AddPickled(&cut_iter);
    EXPECT_LE(partial.TotalCount(), 4) << length;
  }
}

TEST(SampleVectorTest, AWrappingCountIsReportedAsNegative) {
  auto ranges = Make({0, 1, 2, kMax});
  SampleVector samples(0x1234567887654321ull, ranges.get());
  test::ScopedHistogramCapture histograms;
  // This count is too large for the word but leaves the sign alone, so it is not reported. Adding
  // 3 then wraps to -2147483646, giving one report with reason 8, increment 3 and the low 32 bits
  // of the id.
  samples.Accumulate(1, kMax);
  samples.Accumulate(1, 3);
  EXPECT_LT(samples.SampleVectorCountAt(1), 0);
  EXPECT_EQ(histograms.GetBucketCount("UMA.NegativeSamples.Reason", 8), 1);
  EXPECT_EQ(histograms.GetBucketCount("UMA.NegativeSamples.Increment", 3), 1);
  EXPECT_EQ(histograms.GetBucketCount("UMA.NegativeSamples.Histogram",
                                      static_cast<int32_t>(0x87654321u)),
            1);
}

TEST(SampleVectorTest, ConcurrentAccumulateAndExtractLoseNothing) {
  std::vector<int32_t> values = {0};
  for (int i = 1; i < 20; ++i)
    values.push_back(i * 10);
  values.push_back(kMax);
  auto ranges = Make(values);
  SampleVector samples(1, ranges.get());
  SampleVector taken(1, ranges.get());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  // Only this thread touches the taken store until it is joined, so merging into it needs no lock.
  std::thread extractor([&] {
    while (!done.load()) {
      SampleVector delta(1, ranges.get());
      delta.Extract(samples);
      taken.Add(delta);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&samples, t] {
      // As 7 and 200 share no factor, any 200 successive steps hit each value from 0 to 199 once.
      // The 20000 steps make 100 such rounds, so a bucket of ten values gets 1000 samples per
      // thread and 8000 in all.
      for (int i = 0; i < kPerThread; ++i)
        samples.Accumulate((i * 7 + t) % 200, 1);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  done = true;
  extractor.join();
  // Picks up what was added after the last extraction. Both threads' work has ended by now, so the
  // totals are final.
  taken.Add(samples);
  EXPECT_EQ(taken.TotalCount(), kThreads * kPerThread);
  EXPECT_EQ(taken.redundant_count(), kThreads * kPerThread);
  for (int bucket = 0; bucket < 20; ++bucket) {
    // Each thread puts kPerThread / 20 samples into each bucket of ten.
    EXPECT_EQ(taken.SampleVectorCountAt(bucket), kThreads * kPerThread / 20)
        << bucket;
  }
}

}  // namespace
}  // namespace base
