#include "third_party/puffin/huffman_table.h"

#include <vector>

#include "gtest/gtest.h"

namespace puffin {
namespace {

// Writes a dynamic table description from metadata bytes; answers whether the
// table accepted it.
bool WriteTable(const std::vector<uint8_t>& metadata) {
  HuffmanTable table;
  std::vector<uint8_t> out(512);
  BufferBitWriter bw(out.data(), out.size());
  return table.BuildDynamicHuffmanTable(metadata.data(), metadata.size(), &bw);
}

// HLIT 0, HDIST 0, HCLEN 1 (5 code-length codes): code-length symbols 16,
// 17, 18, 0 and 8 get lengths 3, 3, 2, 2 and 2 (a complete code).
std::vector<uint8_t> Header(std::vector<uint8_t> symbols) {
  std::vector<uint8_t> metadata = {0, 0, 1};  // 5 code-length-code lengths.
  metadata.push_back(0x33);                   // 16: 3, 17: 3.
  metadata.push_back(0x22);                   // 18: 2, 0: 2.
  metadata.push_back(0x20);                   // 8: 2.
  metadata.insert(metadata.end(), symbols.begin(), symbols.end());
  return metadata;
}

TEST(HuffmanTableTest, DynamicDescriptionsOnWriting) {
  // 257 literal/length lengths and 1 distance length: 258 lengths.
  struct Case {
    const char* what;
    std::vector<uint8_t> metadata;
    bool ok;
  } cases[] = {
      // 138 zeros, 118 zeros, one 8 (the end of block), one 8 (distance).
      {"valid", Header({28 + 127, 28 + 107, 8, 8}), true},
      {"repeat first", Header({16, 28 + 127, 28 + 107, 8}), false},
      {"runs past the end", Header({28 + 127, 28 + 127, 8}), false},
      {"bytes left over", Header({28 + 127, 28 + 107, 8, 8, 0}), false},
      {"byte above 155", Header({156, 28 + 127, 28 + 107, 8}), false},
      {"symbol without a code", Header({28 + 127, 28 + 107, 8, 5}), false},
      {"too short", {0, 0}, false},
      {"hdist 30", {0, 30, 1, 0x33, 0x22, 0x20}, false},
      {"hlit 30", {30, 0, 1, 0x33, 0x22, 0x20}, false},
      {"nibbles missing", {0, 0, 15, 0x33}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WriteTable(c.metadata), c.ok);
  }
}

TEST(HuffmanTableTest, DescriptionRoundTripsThroughBits) {
  std::vector<uint8_t> metadata = Header({28 + 127, 28 + 107, 8, 8});
  std::vector<uint8_t> bits(64);
  HuffmanTable writer;
  BufferBitWriter bw(bits.data(), bits.size());
  ASSERT_TRUE(
      writer.BuildDynamicHuffmanTable(metadata.data(), metadata.size(), &bw));
  ASSERT_TRUE(bw.Flush());

  HuffmanTable reader;
  BufferBitReader br(bits.data(), bw.Size());
  std::vector<uint8_t> back(338);
  size_t length = back.size();
  ASSERT_TRUE(reader.BuildDynamicHuffmanTable(&br, back.data(), &length));
  back.resize(length);
  EXPECT_EQ(back, metadata);
  // The only literal/length code is the end of block, 1 bit long.
  size_t nbits = 0;
  ASSERT_TRUE(reader.EndOfBlockBitLength(&nbits));
  EXPECT_EQ(nbits, 8u);
  uint16_t symbol;
  ASSERT_TRUE(reader.LitLenAlphabet(0, &symbol, &nbits));
  EXPECT_EQ(symbol, 256);
  EXPECT_FALSE(reader.LitLenAlphabet(1, &symbol, &nbits));
  uint16_t code;
  ASSERT_TRUE(writer.LitLenHuffman(256, &code, &nbits));
  EXPECT_EQ(nbits, 8u);
  ASSERT_TRUE(writer.LitLenHuffman(65, &code, &nbits));
  EXPECT_EQ(nbits, 0u);
  EXPECT_FALSE(writer.LitLenHuffman(257, &code, &nbits));
}

TEST(HuffmanTableTest, FixedTable) {
  HuffmanTable table;
  ASSERT_TRUE(table.BuildFixedHuffmanTable());
  ASSERT_TRUE(table.BuildFixedHuffmanTable());
  EXPECT_EQ(table.LitLenMaxBits(), 9u);
  EXPECT_EQ(table.DistanceMaxBits(), 5u);
  uint16_t code;
  size_t nbits;
  // Literal 0 is 00110000, read least significant bit first.
  ASSERT_TRUE(table.LitLenHuffman(0, &code, &nbits));
  EXPECT_EQ(nbits, 8u);
  EXPECT_EQ(code, 0x0C);
  uint16_t symbol;
  ASSERT_TRUE(table.LitLenAlphabet(0x0C, &symbol, &nbits));
  EXPECT_EQ(symbol, 0);
  // Distance codes 30 and 31 have no entry.
  EXPECT_FALSE(table.DistanceAlphabet(0x0F, &symbol, &nbits));
  EXPECT_FALSE(table.DistanceAlphabet(0x1F, &symbol, &nbits));
  ASSERT_TRUE(table.DistanceAlphabet(0x00, &symbol, &nbits));
  EXPECT_EQ(symbol, 0);
}

TEST(HuffmanTableTest, OverSubscribedCodeLengthCodeIsRefused) {
  // Four code-length codes of length 1 cannot all have codes.
  std::vector<uint8_t> metadata = {0, 0, 0, 0x11, 0x11, 28 + 127, 28 + 107};
  EXPECT_FALSE(WriteTable(metadata));
  // An incomplete code (one symbol of length 2) is accepted.
  std::vector<uint8_t> zeros_only = {0, 0, 0, 0x00, 0x02};
  // Only code-length symbol 0 has a code, so all 258 lengths are zero.
  for (int i = 0; i < 258; ++i)
    zeros_only.push_back(0);
  HuffmanTable table;
  std::vector<uint8_t> out(512);
  BufferBitWriter bw(out.data(), out.size());
  EXPECT_TRUE(table.BuildDynamicHuffmanTable(zeros_only.data(),
                                             zeros_only.size(), &bw));
  // The all-zero literal/length alphabet has no codes at all.
  uint16_t code;
  size_t nbits;
  ASSERT_TRUE(table.LitLenHuffman(256, &code, &nbits));
  EXPECT_EQ(nbits, 0u);
}

}  // namespace
}  // namespace puffin
