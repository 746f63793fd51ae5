/*
 * Checks bucket boundaries, recording, the move of samples from unlogged to logged, consistency
 * checks, text and pickle output, threading, and what the factories return for bad or mismatched
 * arguments. Histograms made by the factories stay registered under their names after a test ends,
 * so tests that count samples in them take a new name from FreshName, while tests that look at a
 * shape can reuse a fixed one. Where a Histogram is built directly, the test keeps its
 * BucketRanges alive beside it. The factory tests put scoped captures around the calls to count
 * dumps and reports.
 */
#include "base/metrics/histogram.h"

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"
#include "base/test/check_death.h"
#include "base/test/crash_key_text.h"
#include "base/test/scoped_dump_capture.h"
#include "base/test/scoped_histogram_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Closes the last bucket of a bucketed histogram as an exclusive bound, so the largest sample such
// a histogram holds is kMax - 1.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Returns a copy with one entry more than there are buckets, because the closing kMax is included.
std::vector<int32_t> Boundaries(const Histogram* histogram) {
  return histogram->bucket_ranges()->ranges();
}

// A name not used before in this process, for tests that need a new
// histogram on every repetition.
std::string FreshName(std::string_view prefix) {
  // One counter serves all prefixes, and it is atomic so that concurrent callers still get
  // different numbers.
  static std::atomic<int> next{0};
  return std::string(prefix) + "." + std::to_string(next++);
}

TEST(HistogramTest, ExponentialBoundaries) {
  // The cast relies on the arguments being valid; for bad ones the factory returns the dummy,
  // which is not a Histogram.
  auto* wide = static_cast<Histogram*>(
      GetExponentialHistogram("Test.Exp.Wide", 1, 10000000, 50, 1));
  const std::vector<int32_t> ranges = Boundaries(wide);
  ASSERT_EQ(ranges.size(), 51u);
  // Low boundaries advance by one because a constant ratio would repeat integers there. Once the
  // ratio is enough to skip values the gaps widen, as from 4 to 6 and from 29 to 40.
  const std::vector<int32_t> begin = {0, 1, 2, 3, 4, 6, 8, 11, 15, 21, 29, 40};
  EXPECT_EQ(std::vector<int32_t>(ranges.begin(), ranges.begin() + 12), begin);
  // The declared maximum starts the last bucket, so samples of 10000000 and above share the range
  // up to kMax.
  EXPECT_EQ(ranges[49], 10000000);
  EXPECT_EQ(ranges[50], kMax);
  EXPECT_TRUE(wide->MatchesArguments(1, 10000000, 50));
  EXPECT_FALSE(wide->MatchesArguments(1, 10000000, 51));

  auto* narrow = static_cast<Histogram*>(
      GetExponentialHistogram("Test.Exp.Narrow", 1, 100, 50, 1));
  const std::vector<int32_t> small = Boundaries(narrow);
  // Fifty buckets over 1 to 100 leave so small a ratio that the first boundaries are consecutive
  // integers.
  for (int i = 0; i <= 11; ++i)
    EXPECT_EQ(small[i], i);
  EXPECT_EQ(std::vector<int32_t>(small.end() - 4, small.end()),
            (std::vector<int32_t>{90, 95, 100, kMax}));
}

TEST(HistogramTest, LinearBooleanAndCustomBoundaries) {
  auto* percent = static_cast<Histogram*>(
      GetLinearHistogram("Test.Linear.Percent", 1, 101, 102, 1));
  // 102 buckets take 103 boundaries. The values 0 to 100 get a bucket apiece, and 101 and above
  // fall into the last one.
  std::vector<int32_t> expected;
  for (int i = 0; i <= 101; ++i)
    expected.push_back(i);
  expected.push_back(kMax);
  EXPECT_EQ(Boundaries(percent), expected);

  // The eight buckets between the underflow and overflow buckets cover 1 to 9, which makes each
  // one wide: (9 - 1) / (10 - 2) = 1.
  auto* ten = static_cast<Histogram*>(
      GetLinearHistogram("Test.Linear.Ten", 1, 9, 10, 1));
  EXPECT_EQ(Boundaries(ten),
            (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kMax}));

  auto* boolean =
      static_cast<Histogram*>(GetBooleanHistogram("Test.Boolean.Kind", 1));
  // A boolean histogram has three buckets, for 0, for 1 and for anything from 2 up.
  EXPECT_EQ(boolean->Type(), BOOLEAN_HISTOGRAM);
  EXPECT_EQ(Boundaries(boolean), (std::vector<int32_t>{0, 1, 2, kMax}));

  // The input is unsorted, holds 10 twice and already contains 0. The result is sorted, has no
  // duplicates and is closed with kMax, giving the buckets 0-4, 5-9 and 10 up.
  std::unique_ptr<BucketRanges> custom =
      CustomHistogram::CreateBucketRanges({10, 5, 10, 0});
  EXPECT_EQ(custom->ranges(), (std::vector<int32_t>{0, 5, 10, kMax}));
  EXPECT_EQ(custom->bucket_count(), 3u);
  EXPECT_TRUE(custom->HasValidChecksum());
}

TEST(HistogramTest, SamplesAreClampedIntoTheEndBuckets) {
  HistogramBase* histogram =
      GetExponentialHistogram(FreshName("Test.Clamp"), 1, 1000, 10, 1);
  // -7 is recorded as 0 and kMax as kMax - 1, and the sum is built from the clamped values: 0 +
  // 2147483646 + 3 * 4. That exceeds 32 bits, hence the int64_t in the expectation.
  histogram->Add(-7);
  histogram->Add(kMax);
  histogram->AddCount(3, 4);
  std::unique_ptr<HistogramSamples> samples = histogram->SnapshotAll();
  EXPECT_EQ(samples->CountOf(0), 1);
  EXPECT_EQ(samples->CountOf(kMax - 1), 1);
  EXPECT_EQ(samples->sum(), int64_t{kMax - 1} + 12);
  // A count of zero is a fatal check, not a call without effect.
  EXPECT_CHECK_DEATH(histogram->AddCount(3, 0));
}

TEST(HistogramTest, SparseKeepsEveryValueAsItIs) {
  HistogramBase* sparse = GetSparseHistogram(FreshName("Test.Sparse"), 1);
  // Unlike the bucketed kind, negative values and kMax stay as they are. -5 is added once and then
  // twice more, so it counts 3 of the 5 samples.
  sparse->Add(0);
  sparse->Add(-5);
  sparse->Add(kMax);
  sparse->AddCount(-5, 2);
  std::unique_ptr<HistogramSamples> samples = sparse->SnapshotAll();
  EXPECT_EQ(samples->CountOf(0), 1);
  EXPECT_EQ(samples->CountOf(-5), 3);
  EXPECT_EQ(samples->CountOf(kMax), 1);
  EXPECT_EQ(samples->TotalCount(), 5);
  // A sparse histogram has no range or bucket arguments, so even all zeros do not match.
  EXPECT_FALSE(sparse->MatchesArguments(0, 0, 0));
  EXPECT_EQ(sparse->Parameters().type, "SPARSE_HISTOGRAM");
  EXPECT_CHECK_DEATH(sparse->AddCount(1, 0));
}

TEST(HistogramTest, DummyRecordsNothing) {
  DummyHistogram* dummy = DummyHistogram::GetInstance();
  EXPECT_EQ(dummy->Type(), DUMMY_HISTOGRAM);
  // The dummy's identity is derived from its name in the same way as that of a real histogram.
  EXPECT_EQ(dummy->NameHash(), HashHistogramName("dummy_histogram"));
  EXPECT_EQ(dummy->histogram_name(), "dummy_histogram");
  dummy->Add(1);
  dummy->AddCount(2, 5);
  EXPECT_EQ(dummy->SnapshotAll()->TotalCount(), 0);
  // The snapshot is a temporary that lives to the end of the statement, which is long enough for
  // its iterator to be asked.
  EXPECT_TRUE(dummy->SnapshotAll()->Iterate()->Done());
  EXPECT_EQ(dummy->TakeDelta()->TotalCount(), 0);
  // Unlike a sparse histogram, the dummy accepts whatever arguments it is compared with.
  EXPECT_TRUE(dummy->MatchesArguments(1, 2, 3));
  std::string text;
  dummy->WriteText(&text);
  EXPECT_EQ(text, "");
}

TEST(HistogramTest, DeltasMoveSamplesFromUnloggedToLogged) {
  // Both kinds of storage, value map and bucket counts, have to follow the same delta rules.
  for (bool sparse : {false, true}) {
    const std::string name = FreshName("Test.Delta");
    HistogramBase* histogram = sparse ? GetSparseHistogram(name, 1)
                                      : GetLinearHistogram(name, 1, 10, 11, 1);
    histogram->Add(3);
    histogram->Add(4);
    // TakeDelta hands over the samples 3 and 4 and counts them as logged, so the unlogged part is
    // empty afterwards while SnapshotAll still includes them.
    std::unique_ptr<HistogramSamples> first = histogram->TakeDelta();
    EXPECT_EQ(first->TotalCount(), 2);
    EXPECT_EQ(histogram->SnapshotUnlogged()->TotalCount(), 0);
    histogram->Add(4);
    EXPECT_EQ(histogram->SnapshotAll()->TotalCount(), 3);
    // One of the two 4s is already logged and the other is not; SnapshotAll adds both parts.
    EXPECT_EQ(histogram->SnapshotAll()->CountOf(4), 2);
    EXPECT_EQ(histogram->TakeFinalDelta()->TotalCount(), 1);

    // Whatever is unlogged at this point is marked as logged. The total has to stay 3, so no
    // sample is lost or counted twice, and a further delta finds nothing.
    std::unique_ptr<HistogramSamples> unlogged = histogram->SnapshotUnlogged();
    histogram->MarkLogged(*unlogged);
    EXPECT_EQ(histogram->SnapshotUnlogged()->TotalCount(), 0);
    EXPECT_EQ(histogram->SnapshotAll()->TotalCount(), 3);
    EXPECT_EQ(histogram->TakeDelta()->TotalCount(), 0);
  }
}

// A store whose redundant count can be put off its counts, as concurrent
// recording leaves it for a moment.
class SkewableSamples : public SampleVector {
 public:
  explicit SkewableSamples(const BucketRanges* ranges)
      : SampleVector(1, ranges) {}
  // Passing a sum of 0 changes the redundant count alone; the bucket counts and the sum stay as
  // Accumulate left them.
  void SkewRedundantCount(int32_t by) { IncreaseSumAndCount(0, by); }
};

TEST(HistogramTest, ConsistencyToleratesFiveEitherWay) {
  auto* histogram = static_cast<Histogram*>(
      GetLinearHistogram("Test.Consistency", 1, 10, 11, 1));
  // The difference is the redundant count minus the total of the buckets: 5 either way passes, 6
  // more is a high error and 6 fewer a low one.
  struct Case {
    int32_t extra_redundant;
    uint32_t result;
  } cases[] = {{0, 0},
               {5, 0},
               {6, HistogramBase::COUNT_HIGH_ERROR},
               {-5, 0},
               {-6, HistogramBase::COUNT_LOW_ERROR}};
  for (const Case& c : cases) {
    // A new store for each case keeps one skew from adding to the next.
    SkewableSamples samples(histogram->bucket_ranges());
    // Ten samples leave the redundant count positive even at the largest negative skew: 10 - 6 =
    // 4.
    samples.Accumulate(3, 10);
    samples.SkewRedundantCount(c.extra_redundant);
    EXPECT_EQ(histogram->CheckConsistency(samples), c.result)
        << c.extra_redundant;
  }

  // The boundaries become 0, 5, 3, kMax, which are out of order at the third entry. The checksum
  // is then recomputed, so that the order is the single error until the checksum itself is shifted
  // below.
  auto bad = std::make_unique<BucketRanges>(4);
  bad->set_range(1, 5);
  bad->set_range(2, 3);
  bad->set_range(3, kMax);
  bad->ResetChecksum();
  Histogram unordered("Test.Unordered", bad.get());
  // With no samples the counts agree, so no count error mixes into the results.
  SampleVector empty(1, bad.get());
  EXPECT_EQ(unordered.CheckConsistency(empty),
            HistogramBase::BUCKET_ORDER_ERROR);
  bad->set_checksum(bad->checksum() + 1);
  EXPECT_EQ(
      unordered.CheckConsistency(empty),
      HistogramBase::BUCKET_ORDER_ERROR | HistogramBase::RANGE_CHECKSUM_ERROR);
}

TEST(HistogramTest, FlagsOnlyGainBits) {
  HistogramBase* histogram = GetLinearHistogram(
      FreshName("Test.Flags"), 1, 10, 11,
      HistogramBase::kUmaTargetedHistogramFlag | HistogramBase::kIsPersistent);
  // Built in ordinary memory: the persistent bit is cleared.
  EXPECT_EQ(histogram->flags(), HistogramBase::kUmaTargetedHistogramFlag);
  histogram->SetFlags(HistogramBase::kHideFromDump);
  EXPECT_TRUE(histogram->HasFlags(HistogramBase::kHideFromDump |
                                  HistogramBase::kUmaTargetedHistogramFlag));
  // Setting 0 clears nothing, because SetFlags adds bits to those already there.
  histogram->SetFlags(0);
  EXPECT_TRUE(histogram->HasFlags(HistogramBase::kHideFromDump));
}

TEST(HistogramTest, TextOutput) {
  // Three buckets starting at 0, 1 and 2. The sample 5 lands in the last one, yet the mean uses
  // its real value: (3 * 1 + 5) / 4 = 2.0.
  auto ranges = std::make_unique<BucketRanges>(4);
  ranges->set_range(1, 1);
  ranges->set_range(2, 2);
  ranges->set_range(3, kMax);
  ranges->ResetChecksum();
  Histogram histogram("T", ranges.get());
  histogram.SetFlags(0x1);
  histogram.AddCount(1, 3);
  histogram.Add(5);
  // Dashes and padding add up to 72 columns in each row, such as 3 + 69 for bucket 1. The braces
  // give the share of samples in lower buckets, and the first row has none.
  const std::string expected =
      "Histogram: T recorded 4 samples, mean = 2.0 (flags = 0x1)\n"
      "0  O" +
      std::string(72, ' ') + " (0 = 0.0%)\n" + "1  ---O" +
      std::string(69, ' ') + " (3 = 75.0%) {0.0%}\n" + "2  -O" +
      std::string(71, ' ') + " (1 = 25.0%) {75.0%}\n";
  std::string text;
  histogram.WriteText(&text);
  EXPECT_EQ(text, expected);
  const HistogramTextDict dict = histogram.ToTextDict();
  EXPECT_EQ(dict.name, "T");
  EXPECT_EQ(dict.header,
            "Histogram: T recorded 4 samples, mean = 2.0 (flags = 0x1)");

  // Without samples there is no mean to print, and flags of zero are left out of the header.
  Histogram empty("E", ranges.get());
  EXPECT_EQ(empty.ToTextDict().header, "Histogram: E recorded 0 samples");
}

TEST(HistogramTest, TextChartScalesAndFoldsEmptyRuns) {
  std::unique_ptr<BucketRanges> ranges =
      CustomHistogram::CreateBucketRanges({1, 2, 3, 4, 5});
  Histogram histogram("S", ranges.get());
  // The tallest bar is limited to 72 dashes, so 144 samples are drawn at half scale. The single
  // sample in bucket 4 would be half a dash and is rounded up to one.
  histogram.AddCount(1, 144);
  histogram.Add(4);
  const std::string body = histogram.ToTextDict().body;
  // Buckets 0 and the run 2-3 are empty: 0 is drawn (1 follows), 2..3 fold.
  const std::string expected =
      "0  O" + std::string(72, ' ') + " (0 = 0.0%)\n" + "1  " +
      std::string(72, '-') + "O (144 = 99.3%) {0.0%}\n" + "2  ... \n" +
      "4  -O" + std::string(71, ' ') + " (1 = 0.7%) {99.3%}\n" + "5  O" +
      std::string(72, ' ') + " (0 = 0.0%) {100.0%}\n";
  EXPECT_EQ(body, expected);

  HistogramBase* sparse = GetSparseHistogram(FreshName("Test.SparseText"), 0);
  sparse->AddCount(7, 2);
  sparse->Add(1000);
  // Sparse rows pad the value to the widest one, here 1000, and then add two spaces. Values never
  // recorded have no row, and there is no cumulative share in braces.
  EXPECT_EQ(sparse->ToTextDict().body,
            "7     --O" + std::string(70, ' ') + " (2 = 66.7%)\n" + "1000  -O" +
                std::string(71, ' ') + " (1 = 33.3%)\n");
}

TEST(HistogramTest, SerializeInfoWritesItsFieldsInOrder) {
  auto* histogram = static_cast<Histogram*>(
      GetLinearHistogram("Test.Serialize", 1, 9, 10, 1));
  Pickle pickle;
  histogram->SerializeInfo(&pickle);
  PickleIterator iter(pickle);
  std::string name;
  int32_t flags = 0, minimum = 0, maximum = 0;
  uint32_t buckets = 0, checksum = 0;
  // The reads assert because each one starts where the previous one stopped; after a failure the
  // later values would mean nothing.
  ASSERT_TRUE(iter.ReadString(&name));
  ASSERT_TRUE(iter.ReadInt(&flags));
  ASSERT_TRUE(iter.ReadInt(&minimum));
  ASSERT_TRUE(iter.ReadInt(&maximum));
  ASSERT_TRUE(iter.ReadUInt32(&buckets));
  ASSERT_TRUE(iter.ReadUInt32(&checksum));
  EXPECT_EQ(name, "Test.Serialize");
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(minimum, 1);
  EXPECT_EQ(maximum, 9);
  EXPECT_EQ(buckets, 10u);
  EXPECT_EQ(checksum, histogram->bucket_ranges()->checksum());
  // A further read has to fail, which shows that the checksum is the last field. The variable is
  // just a place to read into.
  EXPECT_FALSE(iter.ReadInt(&flags));
}

TEST(HistogramTest, ThreadsRecordingAndTakingDeltasLoseNothing) {
  HistogramBase* histogram =
      GetExponentialHistogram(FreshName("Test.Threads"), 1, 1000, 20, 1);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  std::atomic<bool> done{false};
  // Not atomic: the taker thread alone writes it until it is joined, and the main thread adds to
  // it after that.
  int64_t taken = 0;
  std::thread taker([&] {
    while (!done.load())
      taken += histogram->TakeDelta()->TotalCount();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([histogram, t] {
      // The samples run from 0 to 1199 and so also reach past the declared maximum of 1000 into
      // the overflow bucket.
      for (int i = 0; i < kPerThread; ++i)
        histogram->Add((i + t) % 1200);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // The flag is set after the recorders are joined, so the taker competes with them throughout.
  // The delta after its join picks up what was recorded since its last pass.
  done = true;
  taker.join();
  taken += histogram->TakeDelta()->TotalCount();
  EXPECT_EQ(taken, kThreads * kPerThread);
  std::unique_ptr<HistogramSamples> all = histogram->SnapshotAll();
  EXPECT_EQ(all->TotalCount(), kThreads * kPerThread);
  // With the threads stopped the redundant count has to be exact; the tolerance of five is for
  // recording still under way.
  EXPECT_EQ(all->redundant_count(), kThreads * kPerThread);
}

TEST(HistogramTest, RacingRegistrationsEndWithOneInstance) {
  const std::string name = FreshName("Test.Race");
  constexpr int kThreads = 8;
  // Sized in advance, so that each thread writes its own element without a lock.
  std::vector<HistogramBase*> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready++;
      // Spins until all eight threads have arrived, so that their factory calls overlap as much as
      // possible. Even and odd threads take different entry points with the same arguments.
      while (ready.load() < kThreads) {
      }
      seen[t] = t % 2 ? GetExponentialHistogram(name, 1, 100, 10, 1)
                      : Histogram::FactoryGet(name, 1, 100, 10, 1);
      seen[t]->Add(t);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (HistogramBase* histogram : seen)
    EXPECT_EQ(histogram, seen[0]);
  EXPECT_EQ(StatisticsRecorder::FindHistogram(name), seen[0]);
  // Each thread records once through the pointer it was given; a sample put into a discarded
  // instance would be missing here.
  EXPECT_EQ(seen[0]->SnapshotAll()->TotalCount(), kThreads);
}

// Bad arguments: the first problem found names the report.
TEST(HistogramFactoryTest, BadArgumentsGiveTheDummyAndOneReport) {
  // `dummy` and `too_many` are the expected outcomes and do not depend on each other. A minimum of
  // 0 is repaired silently, 2000 buckets over an ordinary name are counted and refused, and the
  // same 2000 under the Quarn.UseCounter prefix are counted but accepted.
  struct Case {
    const char* prefix;
    int32_t minimum;
    int32_t maximum;
    size_t buckets;
    bool linear;
    bool dummy;
    bool too_many;
  } cases[] = {
      {"Test.Bad.Zero", 0, 100, 50, false, false, false},
      {"Test.Bad.Swapped", 100, 1, 50, false, true, false},
      {"Test.Bad.TooMany", 1, 1000000, 2000, false, true, true},
      {"Quarn.UseCounter.Test", 1, 1000000, 2000, false, false, true},
      {"Test.Bad.InvalidMax", 1, 10, 50, false, true, false},
      {"Test.Bad.Same", 5, 5, 10, false, true, false},
      {"Test.Bad.FewBuckets", 1, 100, 2, false, true, false},
      {"Test.Bad.BooleanLike", 1, 1, 2, true, false, false},
  };
  for (const Case& c : cases) {
    const std::string name = FreshName(c.prefix);
    // Made anew for each case and before the factory call, so the counts cover that one call.
    test::ScopedDumpCapture dumps;
    test::ScopedHistogramCapture histograms;
    HistogramBase* histogram =
        c.linear
            ? GetLinearHistogram(name, c.minimum, c.maximum, c.buckets, 1)
            : GetExponentialHistogram(name, c.minimum, c.maximum, c.buckets, 1);
    EXPECT_EQ(histogram == DummyHistogram::GetInstance(), c.dummy) << name;
    // Reports identify a histogram by the low 32 bits of its 64-bit name hash, read as signed, so
    // the sample can be negative.
    const int32_t sample =
        static_cast<int32_t>(static_cast<uint32_t>(HashHistogramName(name)));
    EXPECT_EQ(
        histograms.GetBucketCount("Histogram.BadConstructionArguments", sample),
        c.dummy ? 1 : 0)
        << name;
    EXPECT_EQ(
        histograms.GetBucketCount("Histogram.TooManyBuckets.1000", sample),
        c.too_many ? 1 : 0)
        << name;
    EXPECT_EQ(dumps.dump_count(), c.dummy ? 1 : 0) << name;
    if (!c.dummy) {
      EXPECT_NE(StatisticsRecorder::FindHistogram(name), nullptr) << name;
    }
  }
  // Repaired arguments are the histogram's own.
  auto* zero = static_cast<Histogram*>(
      GetExponentialHistogram("Test.Bad.ZeroMin", 0, 100, 50, 1));
  EXPECT_EQ(zero->declared_min(), 1);
  auto* quarn = static_cast<Histogram*>(
      GetExponentialHistogram("Quarn.UseCounter.Wide", 1, 1000000, 2000, 1));
  EXPECT_EQ(quarn->BucketCount(), 2000u);
  auto* boolean_like = static_cast<Histogram*>(
      GetLinearHistogram("Test.Bad.BooleanLikeShape", 1, 1, 2, 1));
  // The arguments 1, 1, 2 were widened to 1, 2, 3, the shape of a boolean histogram.
  EXPECT_TRUE(boolean_like->MatchesArguments(1, 2, 3));
}

TEST(HistogramFactoryTest, MismatchedArgumentsGiveTheDummy) {
  const std::string name = FreshName("Test.Mismatch");
  HistogramBase* first = GetExponentialHistogram(name, 1, 1000, 50, 1);
  ASSERT_NE(first, DummyHistogram::GetInstance());
  const int32_t sample =
      static_cast<int32_t>(static_cast<uint32_t>(HashHistogramName(name)));
  {
    test::ScopedDumpCapture dumps;
    test::ScopedHistogramCapture histograms;
    // Asking again with equal arguments returns the same instance and reports nothing.
    EXPECT_EQ(GetExponentialHistogram(name, 1, 1000, 50, 1), first);
    EXPECT_EQ(dumps.dump_count(), 0);
    EXPECT_EQ(GetExponentialHistogram(name, 1, 1000, 60, 1),
              DummyHistogram::GetInstance());
    // The numbers match here but the kind of histogram does not, which is enough for a mismatch.
    EXPECT_EQ(GetLinearHistogram(name, 1, 1000, 50, 1),
              DummyHistogram::GetInstance());
    EXPECT_EQ(histograms.GetBucketCount(
                  "Histogram.MismatchedConstructionArguments", sample),
              2);
    // One location, one dump a day.
    EXPECT_EQ(dumps.dump_count(), 1);
  }
  {
    // A sparse request for a bucketed name: counted, no dump.
    test::ScopedDumpCapture dumps;
    // A new capture counts from zero, so 1 is expected here and not 3.
    test::ScopedHistogramCapture histograms;
    EXPECT_EQ(GetSparseHistogram(name, 1), DummyHistogram::GetInstance());
    EXPECT_EQ(histograms.GetBucketCount(
                  "Histogram.MismatchedConstructionArguments", sample),
              1);
    EXPECT_EQ(dumps.dump_count(), 0);
  }
  {
    // Known mismatches are only counted.
    GetExponentialHistogram("Kestrone.PanelShown", 1, 100, 10, 1);
    // Installed after the first request, which creates the histogram, so it watches the mismatched
    // one alone.
    test::ScopedDumpCapture dumps;
    EXPECT_EQ(GetExponentialHistogram("Kestrone.PanelShown", 1, 100, 20, 1),
              DummyHistogram::GetInstance());
    EXPECT_EQ(dumps.dump_count(), 0);
  }
}

// In a fresh process, so the keys are made after the store is installed.
TEST(HistogramFactoryTest, BadArgumentsDumpWithTheirCrashKeys) {
  // The dump function copies the keys while the dump is being made, since they are cleared again
  // before the factory returns. The exit code tells whether that clearing happened, and the
  // pattern is matched against the text the child wrote to stderr.
  EXPECT_EXIT(
      {
        debug::InitCrashKeyImplementation();
        static std::string seen;
        debug::SetDumpWithoutCrashingFunction(
            [] { seen = test::CrashKeysText("BadHistogramArgs-"); });
        GetExponentialHistogram("Test.Keys.Swapped", 100, 1, 50, 1);
        fprintf(stderr, "%s\n", seen.c_str());
        fflush(stderr);
        _exit(test::AllCrashKeysCleared() ? 3 : 4);
      },
      testing::ExitedWithCode(3),
      "BadHistogramArgs-name=Test\\.Keys\\.Swapped;"
      "BadHistogramArgs-validity=RangeSwapped;");
}

}  // namespace
}  // namespace base
