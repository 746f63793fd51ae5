/*
 * Checks that SpanReader hands out adjoining pieces of the caller's buffer and stays put when
 * asked for too much. A second test builds readers over a heap block to show which ranges the
 * constructor accepts.
 */
#include "base/containers/span_reader.h"

#include "allocator/partition_root.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SpanReaderTest, ReadsConsecutivePiecesAndRefusesOverruns) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  SpanReader reader(bytes);

  auto piece = reader.Read(2);
  ASSERT_TRUE(piece);
  // Equal addresses show that the piece is a view, not a copy.
  EXPECT_EQ(bytes, piece->data());
  EXPECT_EQ(2u, piece->size());
  EXPECT_EQ(3u, reader.remaining());

  // Too long: nothing, and the reader does not move.
  EXPECT_FALSE(reader.Read(4));
  EXPECT_EQ(3u, reader.remaining());

  // Reading zero bytes succeeds with an empty piece, unlike a refusal.
  piece = reader.Read(0);
  ASSERT_TRUE(piece);
  EXPECT_TRUE(piece->empty());

  piece = reader.Read(3);
  ASSERT_TRUE(piece);
  EXPECT_EQ(bytes + 2, piece->data());
  EXPECT_EQ(5, (*piece)[2]);
  EXPECT_EQ(0u, reader.remaining());
  EXPECT_FALSE(reader.Read(1));
}

TEST(SpanReaderDeathTest, BufferStaysInItsAllocation) {
  auto* root =
      new partition_alloc::PartitionRoot(partition_alloc::PartitionRootOptions());
  auto* block = static_cast<uint8_t*>(root->Alloc(64));
  SpanReader whole(std::span<const uint8_t>(block, 64));
  EXPECT_EQ(whole.remaining(), 64u);
  // 60 + 4 ends exactly at 64, which is allowed; five bytes would end at 65.
  SpanReader tail(std::span<const uint8_t>(block + 60, 4));
  EXPECT_EQ(tail.remaining(), 4u);
  EXPECT_CHECK_DEATH(SpanReader(std::span<const uint8_t>(block + 60, 5)));
}

}  // namespace
}  // namespace base
