/*
 * Checks the checksum, the comparison and the loading of stored boundaries. Sets built by Make
 * have their checksum compared with ZlibRelation, which feeds zlib one whole buffer instead of
 * four bytes at a time. Stored sets go straight to the span constructor, which must keep them
 * unchanged or leave nothing.
 */
#include "base/metrics/bucket_ranges.h"

#include <zlib.h>

#include <limits>
#include <vector>

#include "base/rand_util.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Follows the order that callers must keep: boundaries first, checksum last, since set_range does
// not refresh it.
std::unique_ptr<BucketRanges> Make(const std::vector<int32_t>& values) {
  auto ranges = std::make_unique<BucketRanges>(values.size());
  for (size_t i = 0; i < values.size(); ++i)
    ranges->set_range(i, values[i]);
  ranges->ResetChecksum();
  return ranges;
}

// The relation to zlib: the complement of crc32 started at the complement
// of the count, over the little-endian words.
uint32_t ZlibRelation(const std::vector<int32_t>& values) {
  std::vector<Bytef> bytes;
  for (int32_t value : values) {
    // Unsigned, so that negative values split into plain bytes: -1 gives four times 0xFF.
    const uint32_t word = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<Bytef>(word >> shift));
  }
  return ~static_cast<uint32_t>(::crc32(~static_cast<uint32_t>(values.size()),
                                        bytes.data(),
                                        static_cast<uInt>(bytes.size())));
}

TEST(BucketRangesTest, ChecksumsMatchZlibAsRelated) {
  // A fixed value catches a change of format that the code and ZlibRelation might share.
  EXPECT_EQ(Make({0, 1, 2, kMax})->checksum(), 0x3EB2A456u);
  EXPECT_EQ(BucketRanges(0).ComputeChecksum(), 0u);
  for (int round = 0; round < 200; ++round) {
    // At least one value, because values[0] is used below.
    std::vector<int32_t> values(1 + RandomInt(0, 40));
    for (int32_t& value : values)
      value = RandomInt(std::numeric_limits<int>::min(), kMax);
    auto ranges = Make(values);
    EXPECT_EQ(ranges->checksum(), ZlibRelation(values)) << round;
    EXPECT_TRUE(ranges->HasValidChecksum());
    // Flipping the lowest bit changes one boundary but not the stored checksum; a CRC detects
    // every single-bit change.
    ranges->set_range(0, values[0] ^ 1);
    EXPECT_FALSE(ranges->HasValidChecksum());
  }
}

TEST(BucketRangesTest, EqualityNeedsEveryBoundary) {
  auto a = Make({0, 1, 5, kMax});
  auto b = Make({0, 1, 5, kMax});
  auto c = Make({0, 1, 6, kMax});
  EXPECT_TRUE(a->Equals(b.get()));
  EXPECT_FALSE(a->Equals(c.get()));
  // Even with a colliding checksum the boundaries tell them apart.
  c->set_checksum(a->checksum());
  EXPECT_FALSE(a->Equals(c.get()));
}

TEST(BucketRangesTest, StoredBoundariesAreKeptOnlyWhenARecordableSet) {
  struct Case {
    std::vector<int32_t> stored;
    bool kept;
  } cases[] = {
      {{0, 1, 2, kMax}, true},
      {{0, 10, 100, 1000, kMax}, true},
      {{0, kMax}, true},
      {{}, false},
      {{0}, false},
      {{-1, 1, 2, kMax}, false},
      {{0, 2, 2, kMax}, false},
      {{0, 3, 2, kMax}, false},
      // Increasing, but recording would clamp outside them.
      {{1, 2, 3, kMax}, false},
      {{0, 1, 2, 3}, false},
      {{5, 10}, false},
  };
  for (const Case& c : cases) {
    BucketRanges ranges(c.stored);
    if (c.kept) {
      EXPECT_EQ(ranges.ranges(), c.stored);
      EXPECT_EQ(ranges.checksum(), ZlibRelation(c.stored));
    } else {
      EXPECT_EQ(ranges.size(), 0u);
      EXPECT_EQ(ranges.checksum(), 0u);
      // An emptied set still passes the checksum test, as 0 equals 0, so a reader has to look at
      // the size too.
      EXPECT_TRUE(ranges.HasValidChecksum());
    }
  }
}

}  // namespace
}  // namespace base
