/*
 * Checks the puff record format and the bit-level reader and writer byte by byte at their limits.
 * The helpers encode one element into a buffer, and the tests compare the bytes with hand-computed
 * records, then decode some of them again. Each reader test that expects records after the first
 * puts block metadata in front, because a fresh reader takes the first bytes as metadata. The bit
 * tests run one sequence of calls on shared state, so the order of their steps matters.
 */
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/puff_reader.h"
#include "third_party/puffin/puff_writer.h"

namespace puffin {
namespace {

// Writes `count` literals as one kLiterals element and returns the puff.
std::vector<uint8_t> WriteLiterals(size_t count) {
  // The values wrap modulo 256 and the first is 0, which the header test relies on when it looks
  // at the byte after the header.
  std::vector<uint8_t> source(count);
  for (size_t i = 0; i < count; ++i)
    source[i] = static_cast<uint8_t>(i * 7);
  size_t offset = 0;
  PuffData pd;
  pd.type = PuffData::Type::kLiterals;
  pd.length = count;
  // The offset must move even when the buffer is null, and it carries over between calls: 65664
  // literals arrive as one call for 65663 and one for 1.
  pd.read_fn = [&](uint8_t* buffer, size_t n) {
    if (buffer)
      memcpy(buffer, &source[offset], n);
    offset += n;
    return true;
  };
  // The first pass has no buffer and only counts, which gives the exact size for the second.
  BufferPuffWriter counter(nullptr, 0);
  EXPECT_TRUE(counter.Insert(pd));
  EXPECT_TRUE(counter.Flush());
  // The counting pass ran the source to its end, so it is rewound before the real pass.
  offset = 0;
  std::vector<uint8_t> puff(counter.Size());
  BufferPuffWriter pw(puff.data(), puff.size());
  EXPECT_TRUE(pw.Insert(pd));
  EXPECT_TRUE(pw.Flush());
  EXPECT_EQ(pw.Size(), puff.size());
  return puff;
}

// A run of 1 to 127 has a one-byte header holding the count minus 1. From 128 on it is 0x7F and a
// 16-bit count minus 128, so the longest run is 65535 + 128 = 65663.
TEST(PuffWriterTest, LiteralRunHeaders) {
  struct Case {
    size_t count;
    std::vector<uint8_t> header;
    size_t size;
  } cases[] = {
      {1, {0x00}, 2},
      {127, {0x7E}, 128},
      {128, {0x7F, 0x00, 0x00}, 131},
      {65663, {0x7F, 0xFF, 0xFF}, 65666},
      // A full run closes; the next literal opens a new one.
      {65664, {0x7F, 0xFF, 0xFF}, 65668},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<uint8_t> puff = WriteLiterals(c.count);
    ASSERT_EQ(puff.size(), c.size);
    EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), puff.begin()));
    EXPECT_EQ(puff[c.header.size()], 0);
  }
  // The full run takes 3 + 65663 = 65666 bytes, so the second run's header sits at index 65666.
  std::vector<uint8_t> puff = WriteLiterals(65664);
  EXPECT_EQ(puff[65666], 0x00);  // One-literal run.
}

// Separate one-literal inserts must join into one run. The 128th forces the header from one byte
// to three, so the literals already written have to move up by two.
TEST(PuffWriterTest, SingleLiteralsGrowOneRun) {
  std::vector<uint8_t> puff(200);
  BufferPuffWriter pw(puff.data(), puff.size());
  PuffData pd;
  pd.type = PuffData::Type::kLiteral;
  for (int i = 0; i < 130; ++i) {
    pd.byte = static_cast<uint8_t>(i);
    ASSERT_TRUE(pw.Insert(pd));
  }
  ASSERT_TRUE(pw.Flush());
  // 3 header bytes and 130 literals; the low count byte is 130 - 128 = 2.
  ASSERT_EQ(pw.Size(), 133u);
  EXPECT_EQ(puff[0], 0x7F);
  EXPECT_EQ(puff[2], 2);
  for (int i = 0; i < 130; ++i)
    ASSERT_EQ(puff[3 + i], i);
}

std::vector<uint8_t> WriteLenDist(uint64_t length,
                                  uint64_t distance,
                                  bool* ok) {
  std::vector<uint8_t> puff(8);
  BufferPuffWriter pw(puff.data(), puff.size());
  PuffData pd;
  pd.type = PuffData::Type::kLenDist;
  pd.length = length;
  pd.distance = distance;
  *ok = pw.Insert(pd);
  // A refused record does not advance the writer, so the result is then empty.
  puff.resize(pw.Size());
  return puff;
}

// Lengths 3 to 129 are stored in one byte as length + 125, so 129 gives 0xFE. Longer ones are 0xFF
// and length - 130, so 258 gives 0x80. The distance follows minus 1, high byte first: 32768
// becomes 0x7FFF.
TEST(PuffWriterTest, LengthDistanceRecords) {
  struct Case {
    uint64_t length, distance;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {3, 1, true, {0x80, 0x00, 0x00}},
      {129, 2, true, {0xFE, 0x00, 0x01}},
      {130, 3, true, {0xFF, 0x00, 0x00, 0x02}},
      {258, 32768, true, {0xFF, 0x80, 0x7F, 0xFF}},
      {2, 1, false, {}},
      {259, 1, false, {}},
      {3, 0, false, {}},
      {3, 32769, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    bool ok;
    std::vector<uint8_t> puff = WriteLenDist(c.length, c.distance, &ok);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(puff, c.bytes);
    // And back.
    std::vector<uint8_t> with_block = {0x00, 0x00, 0x20};
    // The three bytes in front are a metadata record: a stored length of 0 means one byte, here
    // 0x20.
    with_block.insert(with_block.end(), puff.begin(), puff.end());
    BufferPuffReader pr(with_block.data(), with_block.size());
    PuffData pd;
    ASSERT_TRUE(pr.GetNext(&pd));
    ASSERT_EQ(pd.type, PuffData::Type::kBlockMetadata);
    ASSERT_TRUE(pr.GetNext(&pd));
    ASSERT_EQ(pd.type, PuffData::Type::kLenDist);
    EXPECT_EQ(pd.length, c.length);
    EXPECT_EQ(pd.distance, c.distance);
    EXPECT_EQ(pr.BytesLeft(), 0u);
  }
}

// In the cases that start with 0x00, 0x00, 0x20 the metadata counts as one good record, and the
// bad one comes next. In "short metadata" the stored 2 asks for 3 bytes where 2 remain.
TEST(PuffReaderTest, RejectsBadRecords) {
  struct Case {
    const char* what;
    std::vector<uint8_t> puff;
    int good_records;
  } cases[] = {
      {"0xFF 0x82", {0x00, 0x00, 0x20, 0xFF, 0x82}, 1},
      {"distance top bit", {0x00, 0x00, 0x20, 0x80, 0x80, 0x00}, 1},
      {"short literals", {0x00, 0x00, 0x20, 0x03, 1, 2}, 1},
      {"short long run", {0x00, 0x00, 0x20, 0x7F, 0x00}, 1},
      {"short metadata", {0x00, 0x02, 0x40, 0x00}, 0},
      {"no metadata", {0x00, 0x00}, 0},
      {"end of block", {0x00, 0x00, 0x20, 0xFF, 0x81}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BufferPuffReader pr(c.puff.data(), c.puff.size());
    PuffData pd;
    int good = 0;
    // The check on bytes left ends the loop cleanly for the valid case; the others end when
    // GetNext fails.
    while (pr.BytesLeft() != 0 && pr.GetNext(&pd))
      ++good;
    EXPECT_EQ(good, c.good_records);
  }
}

TEST(PuffIoTest, BlockMetadataOf339BytesOnly) {
  std::vector<uint8_t> puff(400);
  PuffData pd;
  pd.type = PuffData::Type::kBlockMetadata;
  for (size_t i = 0; i < sizeof(pd.block_metadata); ++i)
    pd.block_metadata[i] = static_cast<uint8_t>(i);
  pd.length = 339;
  {
    BufferPuffWriter pw(puff.data(), puff.size());
    ASSERT_TRUE(pw.Insert(pd));
    // 2 length bytes and 339 of metadata.
    EXPECT_EQ(pw.Size(), 341u);
    BufferPuffReader pr(puff.data(), pw.Size());
    PuffData back;
    ASSERT_TRUE(pr.GetNext(&back));
    EXPECT_EQ(back.length, 339u);
    EXPECT_EQ(memcmp(back.block_metadata, pd.block_metadata, 339), 0);
  }
  pd.length = 340;
  BufferPuffWriter pw(puff.data(), puff.size());
  EXPECT_FALSE(pw.Insert(pd));
  // The record stores the length minus 1, so zero has no encoding.
  pd.length = 0;
  EXPECT_FALSE(pw.Insert(pd));
  // A 340-byte record is refused by the reader too.
  std::vector<uint8_t> big(342, 0);
  // All 342 bytes are present, so the bounds check passes and the size of the metadata array is
  // what refuses the record.
  big[0] = 0x01;
  big[1] = 0x53;  // 339 = n - 1.
  BufferPuffReader pr(big.data(), big.size());
  PuffData back;
  EXPECT_FALSE(pr.GetNext(&back));
}

TEST(BitReaderTest, ByteReaderAtBoundary) {
  const uint8_t data[] = {0xA5, 0x01, 0x02, 0x03, 0x04};
  BufferBitReader br(data, sizeof(data));
  ASSERT_TRUE(br.CacheBits(3));
  // 0xA5 is 10100101 and bits are taken from the low end, so the first three are 101.
  EXPECT_EQ(br.PeekBits(3), 0x5u);
  br.SkipBits(3);
  EXPECT_EQ(br.PeekBoundaryBits(), 0xA5u >> 3);
  EXPECT_EQ(br.SkipToByteBoundary(), 5u);
  EXPECT_EQ(br.Offset(), 1u);
  ASSERT_TRUE(br.CacheBits(16));
  std::function<bool(uint8_t*, size_t)> read_fn;
  // Only 4 whole bytes follow the first one.
  EXPECT_FALSE(br.GetByteReaderFn(5, &read_fn));
  BufferBitReader again(data, sizeof(data));
  ASSERT_TRUE(again.CacheBits(8));
  again.SkipBits(8);
  ASSERT_TRUE(again.CacheBits(16));
  // Two bytes are already cached here, yet the byte reader must start at the first of them, 0x01.
  ASSERT_TRUE(again.GetByteReaderFn(3, &read_fn));
  uint8_t out[3] = {};
  ASSERT_TRUE(read_fn(out, 2));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  // One of the three bytes is left. The refused call must not use it up, as the skip below still
  // succeeds.
  EXPECT_FALSE(read_fn(out, 2));
  ASSERT_TRUE(read_fn(nullptr, 1));
  EXPECT_EQ(again.Offset(), 4u);
  EXPECT_EQ(again.BitsLeft(), 8u);
  EXPECT_FALSE(again.CacheBits(9));
  EXPECT_FALSE(again.CacheBits(33));
}

TEST(BitWriterTest, BitsBytesAndRoom) {
  uint8_t out[4] = {};
  BufferBitWriter bw(out, sizeof(out));
  ASSERT_TRUE(bw.WriteBits(3, 0x5));
  // Only the low bits of a complement count.
  ASSERT_TRUE(bw.WriteBoundaryBits(0xFF));
  // The low three bits are 101 and the five ones of the boundary fill lie above them: 11111101.
  EXPECT_EQ(out[0], 0xFD);
  // The low 16 bits of the complement are 0xEDCB, written low byte first.
  ASSERT_TRUE(bw.WriteBits(16, ~uint32_t{0x1234}));
  EXPECT_EQ(out[1], 0xCB);
  EXPECT_EQ(out[2], 0xED);
  // Three of the four bytes are full, so 8 bits of room remain. The refused writes leave no trace,
  // as the single bit below still lands at bit 0 of the last byte.
  EXPECT_FALSE(bw.WriteBits(9, 0));
  EXPECT_FALSE(bw.WriteBits(33, 0));
  ASSERT_TRUE(bw.WriteBits(1, 1));
  // One bit of the last byte is taken, so the writer is not at a byte boundary.
  EXPECT_FALSE(bw.WriteBytes(1, [](uint8_t*, size_t) { return true; }));
  ASSERT_TRUE(bw.Flush());
  EXPECT_EQ(bw.Size(), 4u);
  EXPECT_EQ(out[3], 0x01);
}

}  // namespace
}  // namespace puffin
