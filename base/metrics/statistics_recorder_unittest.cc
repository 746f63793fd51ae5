/*
 * Exercises the recorder through the public factories and by direct registration: duplicates,
 * shared bucket boundaries, filtering and the text dump. The registry is shared by the tests in a
 * process and keeps what they register, so they use numbered names or look for particular
 * histograms rather than expecting an exact list. Where a count matters, it is compared with one
 * taken just before. The lookup on an empty registry runs in a child process and reports through
 * its exit code.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sparse_histogram.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kMax = HistogramBase::kSampleType_MAX;

// The counter is shared by all prefixes, so no two calls return the same name: the first two might
// give "Test.Recorder.A.0" and "Test.Recorder.B.1". Being atomic, it also holds across threads.
std::string FreshName(std::string_view prefix) {
  static std::atomic<int> next{0};
  return std::string(prefix) + "." + std::to_string(next++);
}

bool Contains(const StatisticsRecorder::Histograms& histograms,
              const HistogramBase* histogram) {
  return std::find(histograms.begin(), histograms.end(), histogram) !=
         histograms.end();
}

// In a fresh process: nothing has registered a histogram yet.
TEST(StatisticsRecorderTest, LookupsBeforeAnyHistogramCreateNothing) {
  // The child exits with 3 when every lookup came back empty and 4 otherwise. _exit skips at-exit
  // callbacks and static destructors, so nothing else can change the code.
  EXPECT_EXIT(
      {
        const bool absent =
            StatisticsRecorder::FindHistogram("Test.None") == nullptr &&
            StatisticsRecorder::HistogramCount() == 0 &&
            StatisticsRecorder::GetHistograms().empty() &&
            StatisticsRecorder::HistogramCount() == 0;
        _exit(absent ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

TEST(StatisticsRecorderTest, TheFirstRegistrationOfANameWins) {
  const std::string name = FreshName("Test.Recorder.Twice");
  // The histograms stay registered after this test's local string is gone, so they need the
  // interned copy of the name.
  const std::string_view interned = InternHistogramName(name);
  auto* first = new SparseHistogram(interned);
  auto* second = new SparseHistogram(interned);
  // Constructing the two objects registers neither, so the count taken here should rise by exactly
  // one.
  const size_t before = StatisticsRecorder::HistogramCount();
  EXPECT_EQ(StatisticsRecorder::RegisterHistogram(first), first);
  // This call deletes `second`, which must not be touched from here on.
  EXPECT_EQ(StatisticsRecorder::RegisterHistogram(second), first);
  EXPECT_EQ(StatisticsRecorder::HistogramCount(), before + 1);
  EXPECT_EQ(StatisticsRecorder::FindHistogram(HashHistogramName(name)), first);
  EXPECT_CHECK_DEATH(StatisticsRecorder::RegisterHistogram(nullptr));
}

TEST(StatisticsRecorderTest, EqualBoundariesShareOneRangeSet) {
  auto* a = static_cast<Histogram*>(
      GetLinearHistogram(FreshName("Test.Recorder.A"), 1, 50, 51, 1));
  auto* b = static_cast<Histogram*>(
      GetLinearHistogram(FreshName("Test.Recorder.B"), 1, 50, 51, 1));
  EXPECT_EQ(a->bucket_ranges(), b->bucket_ranges());

  // Builds a fresh set on each call, because RegisterRanges takes ownership and may delete its
  // argument. The checksum is recomputed after the last boundary is set, since the registry hashes
  // by it.
  auto make = [](int32_t middle) {
    auto* ranges = new BucketRanges(4);
    ranges->set_range(1, 1);
    ranges->set_range(2, middle);
    ranges->set_range(3, kMax);
    ranges->ResetChecksum();
    return ranges;
  };
  const BucketRanges* one = StatisticsRecorder::RegisterRanges(make(77));
  EXPECT_EQ(StatisticsRecorder::RegisterRanges(make(77)), one);
  // A set whose checksum collides but whose boundaries differ is its own.
  BucketRanges* colliding = make(78);
  // Forcing the same checksum gives both sets the same hash, so only the boundary comparison can
  // tell them apart. Without it, registration would return `one`, whose middle boundary is 77, not
  // 78.
  colliding->set_checksum(one->checksum());
  const BucketRanges* other = StatisticsRecorder::RegisterRanges(colliding);
  EXPECT_NE(other, one);
  EXPECT_EQ(other->range(2), 78);
}

TEST(StatisticsRecorderTest, ListsFilterByFlagsAndName) {
  HistogramBase* shown = GetSparseHistogram(FreshName("Test.List.Shown"), 1);
  HistogramBase* hidden = GetSparseHistogram(FreshName("Test.List.Hidden"), 1);
  hidden->SetFlags(HistogramBase::kHideFromDump);
  // The factory clears kIsPersistent on histograms it builds on the heap, so the bit has to be set
  // after construction.
  HistogramBase* persistent =
      GetSparseHistogram(FreshName("Test.List.Persistent"), 1);
  // Only persistent memory sets this bit; set here to see it filtered.
  persistent->SetFlags(HistogramBase::kIsPersistent);

  StatisticsRecorder::Histograms all = StatisticsRecorder::GetHistograms();
  EXPECT_TRUE(Contains(all, shown));
  EXPECT_TRUE(Contains(all, hidden));
  EXPECT_TRUE(Contains(all, persistent));
  // No flags are excluded here, so the hidden histogram is still listed.
  StatisticsRecorder::Histograms ordinary =
      StatisticsRecorder::GetHistograms(false);
  EXPECT_FALSE(Contains(ordinary, persistent));
  EXPECT_TRUE(Contains(ordinary, hidden));
  StatisticsRecorder::Histograms dumpable =
      StatisticsRecorder::GetHistograms(true, HistogramBase::kHideFromDump);
  EXPECT_FALSE(Contains(dumpable, hidden));
  EXPECT_TRUE(Contains(dumpable, shown));

  // The names differ only in the case of one letter, yet hash separately and give two histograms.
  HistogramBase* upper = GetSparseHistogram("Net.ConnectTime", 1);
  HistogramBase* lower = GetSparseHistogram("Net.Connecttime", 1);
  // Listed again because the earlier list is a copy taken before these two were registered.
  all = StatisticsRecorder::GetHistograms();
  StatisticsRecorder::Histograms exact =
      StatisticsRecorder::FilterByName(all, "Time", true);
  EXPECT_TRUE(Contains(exact, upper));
  EXPECT_FALSE(Contains(exact, lower));
  StatisticsRecorder::Histograms any_case =
      StatisticsRecorder::FilterByName(all, "Time", false);
  EXPECT_TRUE(Contains(any_case, upper));
  EXPECT_TRUE(Contains(any_case, lower));
  EXPECT_EQ(StatisticsRecorder::FilterByName(all, "", true).size(), all.size());
}

TEST(StatisticsRecorderTest, DumpListsMatchingHistogramsByName) {
  // Prefixes of one another, registered out of order.
  GetSparseHistogram("Dump.Order.B", 1)->Add(1);
  GetSparseHistogram("Dump.Order.A.bc", 1)->Add(1);
  GetSparseHistogram("Dump.Order.A.b", 1)->Add(1);
  // Matches the query, so only its flag can keep it out of the dump.
  HistogramBase* hidden = GetSparseHistogram("Dump.Order.Hidden", 1);
  hidden->SetFlags(HistogramBase::kHideFromDump);
  std::string text;
  StatisticsRecorder::DumpAsText("Dump.Order.", &text);
  EXPECT_TRUE(text.starts_with("Collections of histograms for Dump.Order.\n"))
      << text;
  // The trailing " recorded" matters: without it, the search for "Dump.Order.A.b" would also match
  // "Dump.Order.A.bc".
  const size_t ab = text.find("Histogram: Dump.Order.A.b recorded");
  const size_t abc = text.find("Histogram: Dump.Order.A.bc recorded");
  const size_t b = text.find("Histogram: Dump.Order.B recorded");
  // npos is the largest size_t, so a missing last entry would pass the order checks below; its
  // presence is asserted first.
  ASSERT_NE(ab, std::string::npos);
  ASSERT_NE(abc, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(ab, abc);
  EXPECT_LT(abc, b);
  EXPECT_EQ(text.find("Dump.Order.Hidden"), std::string::npos);

  std::string all;
  StatisticsRecorder::DumpAsText("", &all);
  EXPECT_TRUE(all.starts_with("Collections of all histograms\n"));
}

}  // namespace
}  // namespace base
