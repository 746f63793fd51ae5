/*
 * Checks the size-class arithmetic on its own, with no root created. Tables pin chosen classes,
 * and loops then test the rules that join them: sizes rise, a request fits its slot, spans hold 1
 * to 1024 slots, and the reciprocal gives back the slot number.
 */
#include "allocator/partition_bucket.h"

#include "allocator/partition_root.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

TEST(PartitionBucketTest, SlotSizes) {
  EXPECT_EQ(BucketSlotSize(0), 16u);
  EXPECT_EQ(BucketSlotSize(15), 256u);
  const uint32_t after_256[] = {288, 320, 352, 384, 416, 448, 480, 512, 576,
                                640};
  for (size_t i = 0; i < std::size(after_256); ++i)
    EXPECT_EQ(BucketSlotSize(16 + i), after_256[i]) << i;
  EXPECT_EQ(BucketSlotSize(23), 512u);
  EXPECT_EQ(BucketSlotSize(47), 4096u);
  EXPECT_EQ(BucketSlotSize(71), 32768u);
  EXPECT_EQ(BucketSlotSize(110), 983040u);
  for (size_t i = 1; i < kNumBuckets; ++i)
    EXPECT_GT(BucketSlotSize(i), BucketSlotSize(i - 1));
}

// The table sits on class edges: 513 is one byte past the 512-byte class, so it goes to 24 in the
// denser distribution and 25 in the neutral one, and 0xF0001 is the first direct-mapped size.
TEST(PartitionBucketTest, BucketIndexForSize) {
  struct Case {
    size_t raw;
    size_t neutral;
    size_t denser;
  } cases[] = {
      {1, 0, 0},          {16, 0, 0},          {17, 1, 1},
      {256, 15, 15},      {257, 17, 16},       {288, 17, 16},
      {289, 17, 17},      {512, 23, 23},       {513, 25, 24},
      {4096, 47, 47},     {0xF0000, 110, 110}, {0xEFFFF, 110, 110},
      {0xF0001, 111, 111}, {0x7FE00000, 111, 111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(BucketIndexForSize(c.raw, BucketDistribution::kNeutral),
              c.neutral);
    EXPECT_EQ(BucketIndexForSize(c.raw, BucketDistribution::kDenser), c.denser);
  }
  // Every raw size up to the largest class fits its slot, and the class
  // below would not.
  for (size_t raw = 1; raw <= kMaxBucketed; raw += raw < 4096 ? 1 : 97) {
    const size_t index = BucketIndexForSize(raw, BucketDistribution::kDenser);
    ASSERT_LT(index, kNumBuckets) << raw;
    ASSERT_GE(BucketSlotSize(index), raw) << raw;
    if (index > 0) {
      ASSERT_LT(BucketSlotSize(index - 1), raw) << raw;
    }
    const size_t neutral =
        BucketIndexForSize(raw, BucketDistribution::kNeutral);
    ASSERT_GE(BucketSlotSize(neutral), raw) << raw;
    // Classes up to 256 bytes are not thinned out by the neutral distribution, and 110 is its one
    // even index above them, so both are left out of the odd test.
    if (raw > 256 && neutral < 110) {
      ASSERT_EQ(neutral % 2, 1u) << raw;
    }
  }
}

// The last column separates two one-slot classes: 32768 takes 8 pages but is not above 0x8000, so
// it stores no raw size, while 36864 with 9 pages does.
TEST(PartitionBucketTest, PagesPerSpan) {
  struct Case {
    size_t index;
    uint32_t slot_size;
    uint32_t pages;
    uint32_t slots;
    bool raw_size;
  } cases[] = {
      {0, 16, 4, 1024, false},        {2, 48, 12, 1024, false},
      {4, 80, 15, 768, false},        {6, 112, 16, 585, false},
      {13, 224, 7, 128, false},       {16, 288, 9, 128, false},
      {23, 512, 4, 32, false},        {47, 4096, 4, 4, false},
      {63, 16384, 4, 1, false},       {71, 32768, 8, 1, false},
      {72, 36864, 9, 1, true},        {79, 65536, 16, 1, true},
      {110, 983040, 240, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    PartitionBucket bucket;
    bucket.Init(BucketSlotSize(c.index));
    EXPECT_EQ(bucket.slot_size, c.slot_size);
    EXPECT_EQ(bucket.system_pages(), c.pages);
    EXPECT_EQ(bucket.slots_per_span(), c.slots);
    EXPECT_EQ(bucket.can_store_raw_size, c.raw_size);
  }
  for (size_t i = 0; i < kNumBuckets; ++i) {
    PartitionBucket bucket;
    bucket.Init(BucketSlotSize(i));
    EXPECT_LE(bucket.slots_per_span(), kMaxSlotsPerSlotSpan) << i;
    EXPECT_GE(bucket.slots_per_span(), 1u) << i;
  }
}

TEST(PartitionBucketTest, ReciprocalGivesTheSlotIndex) {
  for (size_t i = 0; i < kNumBuckets; ++i) {
    PartitionBucket bucket;
    bucket.Init(BucketSlotSize(i));
    const size_t span = bucket.system_pages() * kSystemPageSize;
    // The step tries at most seven slots of a span: it is 147 for 1024 slots and 1 for a single
    // slot.
    for (size_t slot = 0; slot < bucket.slots_per_span();
         slot += 1 + bucket.slots_per_span() / 7) {
      const size_t start = slot * bucket.slot_size;
      ASSERT_EQ(bucket.SlotIndex(start), slot) << i;
      ASSERT_EQ(bucket.SlotIndex(start + bucket.slot_size - 1), slot) << i;
    }
    // The last byte may lie in the waste behind the last slot, where the index equals the slot
    // count: 585 slots of 112 bytes leave 16 bytes over.
    EXPECT_LT(bucket.SlotIndex(span - 1), bucket.slots_per_span() + 1u);
  }
}

}  // namespace
}  // namespace partition_alloc
