/*
 * Exercises histograms stored in a memory segment: how records are laid out, shared between
 * objects, published, read back and refused when damaged. The main fixture lays a segment over a
 * zeroed buffer it owns, and the tests create records there, then rebuild or iterate over them. To
 * check or spoil a stored field, they reach into the record by byte offset, so the offsets below
 * must match the record layout the allocator writes. Sparse sample maps, delayed blocks and a
 * segment that runs full are driven directly, without going through a histogram.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <string.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/scoped_histogram_capture.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Offsets of the stored histogram record.
constexpr size_t kRangesRefOffset = 20;
constexpr size_t kChecksumOffset = 24;
constexpr size_t kLoggedIdOffset = 56;
// The name starts right after the fixed fields and runs to its terminating zero, so a record needs
// 80 + length + 1 bytes.
constexpr size_t kNameOffset = 80;

class PersistentHistogramAllocatorTest : public testing::Test {
 protected:
  // The buffer is made of 64-bit words so that the segment starts 8-byte aligned, and zeroed
  // because the allocator must find a fresh segment to set up. The default of 64 * 1024 bytes
  // gives 8192 words; a size that is not a multiple of 8 would leave the buffer shorter than the
  // size told to the allocator.
  explicit PersistentHistogramAllocatorTest(size_t size = 64 * 1024)
      : memory_(size / 8, 0) {
    allocator_ = std::make_unique<PersistentHistogramAllocator>(
        std::make_unique<PersistentMemoryAllocator>(
            memory_.data(), size, 0, 1, "Test",
            PersistentMemoryAllocator::kReadWrite));
  }

  PersistentMemoryAllocator* memory() { return allocator_->memory_allocator(); }
  // Points into the segment itself, so a write through it changes what later readers see. It is
  // null once the block no longer has the histogram type, and the callers that add an offset rely
  // on a live record.
  uint8_t* Record(Reference ref) {
    return static_cast<uint8_t*>(memory()->BlockPayload(
        ref, PersistentHistogramAllocator::kTypeIdHistogram, 1));
  }
  uint32_t RecordWord(Reference ref, size_t offset) {
    uint32_t value = 0;
    // Copied out instead of read through a cast pointer, which keeps the access free of alignment
    // and aliasing rules.
    memcpy(&value, Record(ref) + offset, 4);
    return value;
  }

  // A histogram of n buckets needs n + 1 boundaries. For 1, 10 and 11 buckets these are 0, 1, 2
  // and so on to 10, then 2147483647, so each value from 0 to 9 has a bucket of its own and
  // CountOf is exact for it. Callers use the set the recorder returns, which lets histograms with
  // equal boundaries share one.
  const BucketRanges* LinearRanges(int32_t minimum,
                                   int32_t maximum,
                                   size_t buckets) {
    auto* ranges = new BucketRanges(buckets + 1);
    LinearHistogram::InitializeBucketRanges(minimum, maximum, ranges);
    return StatisticsRecorder::RegisterRanges(ranges);
  }

  std::unique_ptr<HistogramBase> AllocateLinear(std::string_view name,
                                                Reference* ref) {
    return allocator_->AllocateHistogram(
        LINEAR_HISTOGRAM, name, HashHistogramName(name), 1, 10,
        LinearRanges(1, 10, 11), HistogramBase::kUmaTargetedHistogramFlag, ref);
  }

  // Sparse histograms have no buckets, hence the zero limits and the null range set.
  std::unique_ptr<HistogramBase> AllocateSparse(std::string_view name,
                                                Reference* ref) {
    return allocator_->AllocateHistogram(
        SPARSE_HISTOGRAM, name, HashHistogramName(name), 0, 0, nullptr,
        HistogramBase::kUmaTargetedHistogramFlag, ref);
  }

  // Declared before the allocator so that it is destroyed after it; the allocator works inside
  // this buffer for its whole life.
  std::vector<uint64_t> memory_;
  std::unique_ptr<PersistentHistogramAllocator> allocator_;
};

TEST_F(PersistentHistogramAllocatorTest, RecordsHoldTheirNames) {
  struct Case {
    const char* name;
    size_t usable;
  } cases[] = {{"Abcdefg", 88}, {"Abcdefgh", 96}};
  // Block sizes round up to a multiple of 8. Seven letters need 80 + 7 + 1 = 88 bytes and fit
  // exactly; eight need 89 and get 96.
  for (const Case& c : cases) {
    Reference ref = 0;
    std::unique_ptr<HistogramBase> histogram = AllocateSparse(c.name, &ref);
    ASSERT_TRUE(histogram) << c.name;
    size_t usable = 0;
    ASSERT_TRUE(memory()->BlockPayload(
        ref, PersistentHistogramAllocator::kTypeIdHistogram, 1, &usable));
    EXPECT_EQ(usable, c.usable) << c.name;
    EXPECT_STREQ(reinterpret_cast<char*>(Record(ref) + kNameOffset), c.name);
    EXPECT_EQ(histogram->histogram_name(), c.name);
    EXPECT_TRUE(histogram->HasFlags(HistogramBase::kIsPersistent));
  }
}

TEST_F(PersistentHistogramAllocatorTest, ABucketedRecordIsSharedByItsReaders) {
  Reference ref = 0;
  std::unique_ptr<HistogramBase> writer = AllocateLinear("Test.P.Linear", &ref);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->Type(), LINEAR_HISTOGRAM);
  // All three counts go to one bucket, so no counts block is needed yet and the reader below has
  // to find them through the record alone.
  writer->AddCount(3, 3);
  std::unique_ptr<HistogramBase> reader = allocator_->CreateHistogramFromRecord(
      Record(ref), "Test.P.Linear", HashHistogramName("Test.P.Linear"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->SnapshotAll()->CountOf(3), 3);
  // A second bucket moves both to the counts block in the segment.
  writer->Add(7);
  reader->Add(9);
  // This word is the reference cell of the counts block; it stays 0 until a block exists.
  EXPECT_NE(RecordWord(ref, 28), 0u);
  std::unique_ptr<HistogramSamples> seen = writer->SnapshotAll();
  EXPECT_EQ(seen->CountOf(3), 3);
  EXPECT_EQ(seen->CountOf(7), 1);
  EXPECT_EQ(seen->CountOf(9), 1);
  // 3 for the value 3, plus one each for 7 and 9. The 9 came in through the reader, so the writer
  // sees it only if both use the same counts.
  EXPECT_EQ(seen->TotalCount(), 5);

  // A reader made after the move mounts the existing counts at once.
  test::ScopedHistogramCapture histograms;
  // The capture above starts only after the writer and reader have moved, so the single sample
  // expected below can come from this reader alone.
  std::unique_ptr<HistogramBase> late = allocator_->CreateHistogramFromRecord(
      Record(ref), "Test.P.Linear", HashHistogramName("Test.P.Linear"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->SnapshotAll()->TotalCount(), 5);
  EXPECT_EQ(histograms.GetBucketCount(
                "UMA.PersistentHistograms.MountExistingCountsStorageResult", 0),
            1);

  // Another histogram with the same boundaries shares the ranges array.
  Reference other_ref = 0;
  std::unique_ptr<HistogramBase> other =
      AllocateLinear("Test.P.Other", &other_ref);
  ASSERT_TRUE(other);
  EXPECT_EQ(RecordWord(other_ref, kRangesRefOffset),
            RecordWord(ref, kRangesRefOffset));
}

// A record whose boundaries no histogram kind makes (not from 0 to
// 2147483647) is refused, even with a recomputed checksum and matching
// minimum and maximum; recording into it would fail the bucket lookup.
TEST_F(PersistentHistogramAllocatorTest,
       StoredBoundariesOutsideTheFullRangeAreRefused) {
  struct Case {
    int32_t first;
    int32_t last;
  } cases[] = {{1, kMax}, {0, 1000}, {-5, kMax}};
  // Each case replaces only the two outer boundaries: {0, 1000} stores 0, 1, 2 and so on to 10,
  // then 1000.
  for (const Case& c : cases) {
    const std::string name =
        "Test.P.Bad." + std::to_string(c.first) + "." + std::to_string(c.last);
    Reference ref = 0;
    std::unique_ptr<HistogramBase> good = AllocateLinear(name, &ref);
    ASSERT_TRUE(good);
    // Only the object goes away; its record stays in the segment and can be altered and read
    // again.
    good.reset();
    // Rewrite a private copy of the ranges array and its checksum.
    const size_t n = 11;
    std::vector<int32_t> values(n + 1);
    // The copy is needed because records with equal boundaries point to one array, and editing
    // that in place would change it for the others too. It takes 12 boundaries of 4 bytes, 48 in
    // all.
    const Reference ranges_ref = memory()->Allocate(
        (n + 1) * 4, PersistentHistogramAllocator::kTypeIdRangesArray);
    auto* stored = static_cast<int32_t*>(memory()->BlockPayload(
        ranges_ref, PersistentHistogramAllocator::kTypeIdRangesArray,
        (n + 1) * 4));
    ASSERT_TRUE(stored);
    for (size_t i = 0; i <= n; ++i)
      values[i] = static_cast<int32_t>(i);
    values[0] = c.first;
    values[n] = c.last;
    BucketRanges recomputed(n + 1);
    for (size_t i = 0; i <= n; ++i) {
      stored[i] = values[i];
      recomputed.set_range(i, values[i]);
    }
    // Taken after every boundary is set, so that the stored checksum agrees with the altered array
    // and the refusal must come from the boundaries themselves.
    const uint32_t checksum = recomputed.ComputeChecksum();
    memcpy(Record(ref) + kRangesRefOffset, &ranges_ref, 4);
    memcpy(Record(ref) + kChecksumOffset, &checksum, 4);
    EXPECT_FALSE(allocator_->CreateHistogramFromRecord(Record(ref), name,
                                                       HashHistogramName(name)))
        << name;
  }
}

// A range set remembers the copy of its boundaries in the first segment it
// was written to; a histogram of another segment sharing the set gets a copy
// in its own segment instead of a reference that names nothing there.
TEST_F(PersistentHistogramAllocatorTest,
       EachSegmentHoldsItsOwnCopyOfASharedSet) {
  // A set of this test alone: no other test's segment has seen it.
  BucketRanges ranges(12);
  LinearHistogram::InitializeBucketRanges(1, 10, &ranges);
  // Both segments are given the very same set object, so whatever it remembers from the first
  // allocation is there for the second.
  auto allocate = [&ranges](PersistentHistogramAllocator* allocator,
                            std::string_view name, Reference* ref) {
    return allocator->AllocateHistogram(
        LINEAR_HISTOGRAM, name, HashHistogramName(name), 1, 10, &ranges,
        HistogramBase::kUmaTargetedHistogramFlag, ref);
  };
  Reference first_ref = 0;
  std::unique_ptr<HistogramBase> first =
      allocate(allocator_.get(), "Test.P.SharedSet.First", &first_ref);
  ASSERT_TRUE(first);
  const Reference first_ranges = RecordWord(first_ref, kRangesRefOffset);
  ASSERT_NE(first_ranges, 0u);
  EXPECT_EQ(ranges.persistent_reference(), first_ranges);

  std::vector<uint64_t> other_memory(64 * 1024 / 8, 0);
  PersistentHistogramAllocator other(
      std::make_unique<PersistentMemoryAllocator>(
          other_memory.data(), 64 * 1024, 0, 2, "Other",
          PersistentMemoryAllocator::kReadWrite));
  // A block that covers the place of the first segment's copy.
  ASSERT_NE(other.memory_allocator()->Allocate(2 * first_ranges, 7), 0u);
  Reference second_ref = 0;
  std::unique_ptr<HistogramBase> second =
      allocate(&other, "Test.P.SharedSet.Second", &second_ref);
  ASSERT_TRUE(second);
  second->Add(4);
  EXPECT_EQ(second->SnapshotAll()->CountOf(4), 1);
  const auto* record =
      static_cast<const uint8_t*>(other.memory_allocator()->BlockPayload(
          second_ref, PersistentHistogramAllocator::kTypeIdHistogram, 1));
  ASSERT_TRUE(record);
  uint32_t second_ranges = 0;
  memcpy(&second_ranges, record + kRangesRefOffset, 4);
  // Asking the second segment for this type and for 48 bytes succeeds only if the reference names
  // a real ranges array there.
  const auto* copy =
      static_cast<const int32_t*>(other.memory_allocator()->BlockPayload(
          second_ranges, PersistentHistogramAllocator::kTypeIdRangesArray,
          12 * 4));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy[0], 0);
  EXPECT_EQ(copy[1], 1);
  EXPECT_EQ(copy[11], kMax);

  // The first segment still shares its own copy.
  Reference again_ref = 0;
  // If the second segment's copy had replaced the reference the set remembers, this record would
  // point somewhere else than the first one does.
  std::unique_ptr<HistogramBase> again =
      allocate(allocator_.get(), "Test.P.SharedSet.Again", &again_ref);
  ASSERT_TRUE(again);
  EXPECT_EQ(RecordWord(again_ref, kRangesRefOffset), first_ranges);
}

TEST_F(PersistentHistogramAllocatorTest, ReadingRecordsChecksTheirIdentity) {
  Reference refs[4] = {};
  std::unique_ptr<HistogramBase> kept[4];
  kept[0] = AllocateLinear("Test.P.A", &refs[0]);
  kept[1] = AllocateSparse("Test.P.B", &refs[1]);
  kept[2] = AllocateLinear("Test.P.C", &refs[2]);
  kept[3] = AllocateLinear("Test.P.D", &refs[3]);
  // An iterator reaches only published records, and it meets them in the order they are published
  // here: A, B, C, D.
  for (Reference ref : refs)
    allocator_->FinalizeHistogram(ref, true);
  // The sparse record's logged id is one more than its unlogged id.
  uint64_t logged = 0;
  memcpy(&logged, Record(refs[1]) + kLoggedIdOffset, 8);
  EXPECT_EQ(logged, HashHistogramName("Test.P.B") + 1);
  // Damage C: its logged id as a sparse histogram's would be.
  uint64_t bumped = HashHistogramName("Test.P.C") + 1;
  // Hash + 1 is right for the sparse B but wrong for the linear C, so the type decides which
  // logged id a record must carry.
  memcpy(Record(refs[2]) + kLoggedIdOffset, &bumped, 8);

  PersistentMemoryAllocator::Iterator iter(memory());
  std::unique_ptr<HistogramBase> a = allocator_->GetNextHistogram(&iter, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->histogram_name(), "Test.P.A");
  std::unique_ptr<HistogramBase> b = allocator_->GetNextHistogram(&iter, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type(), SPARSE_HISTOGRAM);
  // C stops this pass; the next pass goes on after it.
  EXPECT_FALSE(allocator_->GetNextHistogram(&iter, 0));
  std::unique_ptr<HistogramBase> d = allocator_->GetNextHistogram(&iter, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->histogram_name(), "Test.P.D");
  // Null stands for both an invalid record and the end of the queue. D was the last record, so
  // here it means the end.
  EXPECT_FALSE(allocator_->GetNextHistogram(&iter, 0));

  // A name that does not hash to the id stops reading too; the ignored
  // reference is skipped.
  Record(refs[0])[kNameOffset] = 'X';
  PersistentMemoryAllocator::Iterator again(memory());
  EXPECT_FALSE(allocator_->GetNextHistogram(&again, 0));
  std::unique_ptr<HistogramBase> next = allocator_->GetNextHistogram(&again, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->histogram_name(), "Test.P.B");
  PersistentMemoryAllocator::Iterator skipping(memory());
  // The name of A is still spoiled, yet the first call already returns B: the ignored reference is
  // passed over before its record can end the pass.
  std::unique_ptr<HistogramBase> skipped =
      allocator_->GetNextHistogram(&skipping, refs[0]);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->histogram_name(), "Test.P.B");

  // An abandoned record is not read at all.
  Reference lost = 0;
  std::unique_ptr<HistogramBase> loser = AllocateLinear("Test.P.Lost", &lost);
  allocator_->FinalizeHistogram(lost, false);
  // Abandoning takes the histogram type away from the block, so a lookup by that type finds
  // nothing.
  EXPECT_FALSE(memory()->BlockPayload(
      lost, PersistentHistogramAllocator::kTypeIdHistogram, 1));
}

TEST_F(PersistentHistogramAllocatorTest, SparseValuesLiveInSharedRecords) {
  Reference ref = 0;
  std::unique_ptr<HistogramBase> histogram = AllocateSparse("Test.P.S", &ref);
  ASSERT_TRUE(histogram);
  SamplesMetadata meta;
  SamplesMetadata other_meta;
  const uint64_t id = 12345;
  // Each map has its own metadata, as two processes would; what they share is the id and, through
  // it, the records in the segment.
  PersistentSampleMap first(id, allocator_.get(), &meta);
  first.Accumulate(5, 2);
  first.Accumulate(-1, 1);
  const size_t used = memory()->used();
  first.Accumulate(5, 1);
  EXPECT_EQ(memory()->used(), used);  // the same record
  // A second map of the same id finds the values through the index.
  PersistentSampleMap second(id, allocator_.get(), &other_meta);
  // 2 + 1 from the first map, none of it recorded through this one.
  EXPECT_EQ(second.CountOf(5), 3);
  second.Accumulate(5, 1);
  EXPECT_EQ(first.CountOf(5), 4);
  // Four of the value 5 and one of -1. Only one sample was added through this map, so the total
  // has to come from the shared records and not from its own metadata.
  EXPECT_EQ(second.TotalCount(), 5);
  EXPECT_EQ(memory()->used(), used);

  // Only single-value buckets fit.
  SampleMap plain;
  plain.Accumulate(7, 2);
  EXPECT_TRUE(first.Add(plain));
  EXPECT_EQ(first.CountOf(7), 2);
  // A record stores one value, and a range from 10 to 20 has no single value to store it under.
  // The call reports this by returning false and must leave no count behind.
  SingleSampleIterator wide(10, 20, 1);
  EXPECT_FALSE(first.AddSubtract(&wide, HistogramSamples::ADD));
  EXPECT_EQ(first.CountOf(10), 0);

  // Extracting empties the shared counts.
  SampleMap taken;
  EXPECT_TRUE(taken.Extract(first));
  EXPECT_EQ(taken.CountOf(5), 4);
  // Both maps count in the same cells, so taking the samples through one leaves zero for the
  // other.
  EXPECT_EQ(second.CountOf(5), 0);
}

class SmallSegmentTest : public PersistentHistogramAllocatorTest {
 protected:
  // 1024 bytes hold few enough sample records that the loop below fills the segment long before
  // its limit.
  SmallSegmentTest() : PersistentHistogramAllocatorTest(1024) {}
};

TEST_F(SmallSegmentTest, AFullSegmentCountsNewValuesInOrdinaryMemory) {
  SamplesMetadata meta;
  PersistentSampleMap samples(77, allocator_.get(), &meta);
  int value = 0;
  // Every pass uses a value not seen before and so asks for a new record. The limit of 1000 ends
  // the loop if the segment never reports full; the assertion after it then stops the test.
  while (!memory()->IsFull() && value < 1000)
    samples.Accumulate(value++, 1);
  ASSERT_TRUE(memory()->IsFull());
  // The loop stays below 1000, so 5000 is a new value and cannot fall back on an existing record.
  samples.Accumulate(5000, 3);
  EXPECT_EQ(samples.CountOf(5000), 3);
  // The loop added one sample for each value, including the one that found no room. Had it stopped
  // at 30 values, the total would be 33.
  EXPECT_EQ(samples.TotalCount(), value + 3);
  // Running out of room is an ordinary state and must not mark the segment as damaged.
  EXPECT_FALSE(memory()->IsCorrupt());
}

TEST_F(PersistentHistogramAllocatorTest, DelayedAllocationsShareOneBlock) {
  std::atomic<uint32_t> cell{0};
  DelayedPersistentAllocation low(memory(), &cell, 0x1234, 64, 0);
  DelayedPersistentAllocation high(memory(), &cell, 0x1234, 64, 32);
  EXPECT_EQ(low.reference(), 0u);
  // The user of the upper half asks first, on purpose: whoever comes first creates the whole
  // 64-byte block, and its own span is the 64 - 32 = 32 bytes from its offset on.
  std::span<uint8_t> a = high.Get();
  ASSERT_EQ(a.size(), 32u);
  std::span<uint8_t> b = low.Get();
  ASSERT_EQ(b.size(), 64u);
  // Equal addresses show that the second user took the block named by the cell and did not create
  // another.
  EXPECT_EQ(b.data() + 32, a.data());
  EXPECT_NE(cell.load(), 0u);
}

}  // namespace
}  // namespace base
