/*
 * Exercises the byte cursor on small literal buffers, checking after most reads how much input is
 * left as well as what came back. The variable-length cases also capture the log, since a failed
 * decode reports itself there. Misuse that ends the process is kept in separate death tests.
 */
#include "components/zucchini/byte_source.h"

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

// The view borrows the vector's storage, so the vector has to outlive every source made from it.
ByteView View(const std::vector<uint8_t>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}

TEST(ByteSourceTest, VarUIntEdgeBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> value;
    // Stays 0 for failed reads, so the size check below also proves that a failure leaves the
    // cursor in place.
    size_t consumed;
  } cases[] = {
      {{0x00}, 0u, 1},
      {{0x7F}, 127u, 1},
      {{0x80, 0x01}, 128u, 2},
      {{0xFF, 0x7F}, 16383u, 2},
      {{0x80, 0x80, 0x01}, 16384u, 3},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 0x0FFFFFFFu, 4},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u, 5},
      // Only the low 4 payload bits of the fifth byte count.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4294967295u, 5},
      {{0x80, 0x80, 0x80, 0x80, 0x10}, 0u, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x80}, std::nullopt, 0},
      {{0x80}, std::nullopt, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt, 0},
      {{}, std::nullopt, 0},
      // A terminated value leaves what follows.
      {{0x05, 0x06}, 5u, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    base::test::ScopedLogCapture log;
    ByteSource source(View(c.bytes));
    EXPECT_EQ(c.value, source.GetVarUInt());
    EXPECT_EQ(c.bytes.size() - c.consumed, source.size());
    if (!c.value) {
      // A failure logs two errors: the message, then a stack trace whose text varies and is only
      // checked for not being empty.
      ASSERT_EQ(2u, log.lines.size());
      EXPECT_EQ("Impossible to read VarUInt from source.", log.lines[0].second);
      EXPECT_EQ(logging::LOGGING_ERROR, log.lines[1].first);
      EXPECT_FALSE(log.lines[1].second.empty());
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST(ByteSourceTest, VarIntZigzag) {
  // Even codes map to code / 2 and odd ones to -(code + 1) / 2, so 0x7F = 127 gives -64.
  const std::pair<uint8_t, int32_t> cases[] = {{0, 0},  {1, -1}, {2, 1},
                                               {3, -2}, {4, 2},  {0x7F, -64}};
  for (const auto& [byte, value] : cases) {
    std::vector<uint8_t> bytes = {byte};
    ByteSource source(View(bytes));
    EXPECT_EQ(value, source.GetVarInt());
  }
  // These bytes decode to 0xFFFFFFFE, which halves to 0x7FFFFFFF; with the low bit set as well,
  // the value flips to the minimum.
  std::vector<uint8_t> max = {0xFE, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(2147483647, ByteSource(View(max)).GetVarInt());
  std::vector<uint8_t> min = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(-2147483647 - 1, ByteSource(View(min)).GetVarInt());
  base::test::ScopedLogCapture log;
  std::vector<uint8_t> cut = {0x80};
  EXPECT_EQ(std::nullopt, ByteSource(View(cut)).GetVarInt());
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ("Impossible to read VarInt from source.", log.lines[0].second);
}

TEST(ByteSourceTest, FixedReadsAndRegions) {
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  ByteSource source(View(bytes));
  EXPECT_EQ(0x0201u, source.GetValue<uint16_t>());
  // Six bytes remain and eight are needed; the next line shows that none were taken.
  EXPECT_EQ(std::nullopt, source.GetValue<uint64_t>());
  EXPECT_EQ(6u, source.size());
  EXPECT_EQ(std::nullopt, source.GetRegion(7));
  std::optional<ByteView> region = source.GetRegion(2);
  ASSERT_TRUE(region);
  EXPECT_EQ(3, (*region)[0]);
  EXPECT_EQ(0x08070605u, source.GetValue<uint32_t>());
  EXPECT_TRUE(source.empty());
}

TEST(ByteSourceTest, SkipsAndMatches) {
  std::vector<uint8_t> bytes = {'M', 'Z', 0, 1, 2};
  ByteSource source(View(bytes));
  EXPECT_TRUE(source.CheckNextBytes("MZ"));
  EXPECT_EQ(5u, source.size());
  EXPECT_FALSE(source.ConsumeBytes("MX"));
  EXPECT_TRUE(source.ConsumeBytes("MZ"));
  EXPECT_EQ(3u, source.size());
  source.Skip(1);
  // Only two bytes are left, so they are consumed and the result is false.
  EXPECT_FALSE(source.SkipUpTo(5));
  EXPECT_TRUE(source.empty());
  EXPECT_TRUE(source.SkipUpTo(0));

  ByteSource offset_source(View(bytes), 3);
  EXPECT_EQ(2u, offset_source.size());
  // Offset 6 lies beyond the five bytes, which gives an empty source and no crash.
  EXPECT_TRUE(ByteSource(View(bytes), 6).empty());
  ByteSource moved(View(bytes));
  moved.MoveTo(bytes.data() + 4);
  EXPECT_EQ(1u, moved.size());
  moved.MoveTo(bytes.data() + 5);
  EXPECT_TRUE(moved.empty());
}

TEST(ByteSourceDeathTest, SkipPastEndCrashes) {
  std::vector<uint8_t> bytes = {1, 2};
  ByteSource source(View(bytes));
  // The death statement runs in a child process, so the source here still holds both bytes for the
  // next check.
  EXPECT_DEATH(source.Skip(3),
               "Check failed: n <= remaining_.size\\(\\) \\(3 vs\\. 2\\)");
  EXPECT_DEATH(source.MoveTo(bytes.data() + 3),
               "Check failed: pos <= reinterpret_cast<uintptr_t>");
}

TEST(ByteViewDeathTest, RangeEndBeforeBeginCrashes) {
  std::vector<uint8_t> bytes = {1, 2};
  EXPECT_DEATH(ByteView::FromRange(bytes.data() + 1, bytes.data()),
               "Check failed: reinterpret_cast<uintptr_t>\\(last\\) >= "
               "reinterpret_cast<uintptr_t>\\(first\\)");
}

}  // namespace
}  // namespace zucchini
