/*
 * Checks the ring's index arithmetic on an 8-byte array, small enough for short strings to cross
 * its end. Place sets the offset through Deserialize with a count of 0 and then fills the ring
 * through Write, so a test can start anywhere without earlier reads. One ring serves a whole table
 * of cases because each Place or Deserialize replaces the view.
 */
#include "mojo/core/ipcz_driver/data_pipe_ring.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mojo::core {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A ring of 8 bytes over plain memory, at a chosen offset and count.
class DataPipeRingTest : public testing::Test {
 protected:
  // A null mapping is enough here, since the ring reaches its bytes through the span alone.
  DataPipeRingTest() : ring_(nullptr, memory_) {}

  void Place(uint32_t offset, const std::string& contents) {
    ASSERT_TRUE(ring_.Deserialize(offset, 0));
    ASSERT_EQ(ring_.Write(Bytes(contents)), contents.size());
  }
  std::string PeekAll() {
    std::string out(ring_.count(), '\0');
    ring_.Peek({reinterpret_cast<uint8_t*>(out.data()), out.size()});
    return out;
  }

  uint8_t memory_[8] = {};
  DataPipeRing ring_;
};

// In the third case "xy" fills 5 and 6, so the write starts at 7: one byte goes there and five go
// to 0 through 4.
TEST_F(DataPipeRingTest, WriteWrapsAndStopsWhenFull) {
  struct Case {
    uint32_t offset;
    std::string before;
    std::string write;
    size_t written;
    std::string after;
  } cases[] = {
      {0, "", "abc", 3, "abc"},
      {6, "", "abcd", 4, "abcd"},        // wraps after two bytes
      {5, "xy", "abcdefgh", 6, "xyabcdef"},  // only the free six fit
      {3, "12345678", "z", 0, "12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Place(c.offset, c.before);
    EXPECT_EQ(ring_.Write(Bytes(c.write)), c.written);
    EXPECT_EQ(PeekAll(), c.after);
    EXPECT_EQ(ring_.offset(), c.offset);
  }
}

TEST_F(DataPipeRingTest, AllOrNoneOperations) {
  // The five bytes sit at 6, 7, 0, 1 and 2, and "123" then takes 3 to 5.
  Place(6, "abcde");
  EXPECT_FALSE(ring_.WriteAll(Bytes("1234")));  // 3 free
  EXPECT_TRUE(ring_.WriteAll(Bytes("123")));
  EXPECT_EQ(PeekAll(), "abcde123");
  uint8_t out[9] = {};
  // Nine bytes are more than even this full ring holds, so both calls refuse.
  EXPECT_FALSE(ring_.PeekAll(out));
  EXPECT_FALSE(ring_.ReadAll(out));
  EXPECT_TRUE(ring_.ReadAll(std::span(out).first(3)));
  EXPECT_EQ(Text(std::span(out).first(3)), "abc");
  // (6 + 3) % 8 = 1.
  EXPECT_EQ(ring_.offset(), 1u);
  EXPECT_TRUE(ring_.PeekAll(std::span(out).first(5)));
  EXPECT_EQ(Text(std::span(out).first(5)), "de123");
  EXPECT_EQ(ring_.count(), 5u);
}

TEST_F(DataPipeRingTest, ReadWrapsAndStopsAtTheCount) {
  Place(7, "abc");
  uint8_t out[8] = {};
  EXPECT_EQ(ring_.Read(out), 3u);
  EXPECT_EQ(Text(std::span(out).first(3)), "abc");
  EXPECT_EQ(ring_.offset(), 2u);
  EXPECT_EQ(ring_.count(), 0u);
  EXPECT_EQ(ring_.Read(out), 0u);
}

TEST_F(DataPipeRingTest, DiscardAndExtend) {
  Place(6, "abcd");
  EXPECT_FALSE(ring_.Discard(5));
  EXPECT_TRUE(ring_.Discard(3));
  EXPECT_EQ(ring_.offset(), 1u);
  EXPECT_EQ(PeekAll(), "d");
  EXPECT_EQ(ring_.DiscardUpTo(5), 1u);
  EXPECT_EQ(ring_.offset(), 2u);
  EXPECT_EQ(ring_.DiscardUpTo(5), 0u);

  // Extend raises the count without writing, so it can claim the whole empty ring; by 0 it
  // succeeds even when full.
  EXPECT_TRUE(ring_.Extend(8));
  EXPECT_EQ(ring_.count(), 8u);
  EXPECT_FALSE(ring_.Extend(1));
  EXPECT_TRUE(ring_.Extend(0));
}

// For offset 6 and count 4 the bytes lie at 6, 7, 0 and 1: the readable span stops at the end with
// 2, and the writable one covers 2 to 5.
TEST_F(DataPipeRingTest, Spans) {
  struct Case {
    uint32_t offset;
    uint32_t count;
    size_t writable_at;
    size_t writable;
    size_t readable;
  } cases[] = {
      {0, 0, 0, 8, 0}, {2, 3, 5, 3, 3}, {6, 1, 7, 1, 1},
      {6, 4, 2, 4, 2}, {5, 3, 0, 5, 3}, {3, 8, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
    ASSERT_TRUE(ring_.Deserialize(c.offset, c.count));
    const std::span<uint8_t> w = ring_.WritableSpan();
    EXPECT_EQ(w.size(), c.writable);
    if (!w.empty()) {
      EXPECT_EQ(w.data(), memory_ + c.writable_at);
    }
    const std::span<uint8_t> r = ring_.ReadableSpan();
    EXPECT_EQ(r.size(), c.readable);
    if (!r.empty()) {
      EXPECT_EQ(r.data(), memory_ + c.offset);
    }
  }
}

TEST_F(DataPipeRingTest, SerializedViewIsCheckedOnTheWayIn) {
  // The last index with a full count is the furthest view an 8-byte ring takes; the first two
  // refusals below are one past each limit.
  ASSERT_TRUE(ring_.Deserialize(7, 8));
  uint32_t offset = 0, count = 0;
  ring_.Serialize(&offset, &count);
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(count, 8u);
  EXPECT_FALSE(ring_.Deserialize(8, 0));
  EXPECT_FALSE(ring_.Deserialize(0, 9));
  EXPECT_FALSE(ring_.Deserialize(0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_EQ(ring_.offset(), 7u);  // a refused view changes nothing
  EXPECT_EQ(ring_.count(), 8u);
}

}  // namespace
}  // namespace mojo::core
