#include "third_party/puffin/puffer.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/huffer.h"
#include "third_party/puffin/test/puffin_test_util.h"

namespace puffin {
namespace {

using test::Huff;
using test::InflatePuff;
using test::Puff;
using test::ReadFixture;

std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  for (int level = 0; level <= 9; ++level) {
    for (const char* strategy :
         {"default", "filtered", "huffman", "rle", "fixed"}) {
      names.push_back("zlib_l" + std::to_string(level) + "_" + strategy);
    }
  }
  for (const char* name :
       {"zlib_empty", "gzip_l1", "gzip_l9", "zip_l9", "mixed_blocks"}) {
    names.push_back(name);
  }
  return names;
}

TEST(PufferTest, RoundTripsEveryFixtureBitExactly) {
  for (const std::string& name : FixtureNames()) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> deflate = ReadFixture(name + ".deflate");
    std::vector<uint8_t> raw = ReadFixture(name + ".raw");
    ASSERT_TRUE(!deflate.empty());
    auto puff = Puff(deflate);
    ASSERT_TRUE(puff.has_value());
    // The puff carries the inflated bytes, not just something reversible.
    auto inflated = InflatePuff(*puff);
    ASSERT_TRUE(inflated.has_value());
    EXPECT_TRUE(*inflated == raw);
    auto huffed = Huff(*puff, deflate.size());
    ASSERT_TRUE(huffed.has_value());
    EXPECT_TRUE(*huffed == deflate);
  }
}

TEST(PufferTest, MixedStreamHoldsEveryBlockType) {
  std::vector<uint8_t> deflate = ReadFixture("mixed_blocks.deflate");
  auto puff = Puff(deflate);
  ASSERT_TRUE(puff.has_value());
  BufferPuffReader pr(puff->data(), puff->size());
  PuffData pd;
  bool seen[3] = {};
  int final_blocks = 0;
  int blocks = 0;
  while (pr.BytesLeft() != 0) {
    ASSERT_TRUE(pr.GetNext(&pd));
    if (pd.type == PuffData::Type::kLiterals) {
      ASSERT_TRUE(pd.read_fn(nullptr, pd.length));
    }
    if (pd.type != PuffData::Type::kBlockMetadata)
      continue;
    ++blocks;
    seen[(pd.block_metadata[0] >> 5) & 3] = true;
    final_blocks += pd.block_metadata[0] >> 7;
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
  EXPECT_EQ(final_blocks, 1);
  EXPECT_GT(blocks, 4);
}

// Builds small deflate streams bit by bit.
class Bits {
 public:
  Bits& Add(size_t nbits, uint32_t value) {
    EXPECT_TRUE(writer_.WriteBits(nbits, value));
    return *this;
  }
  Bits& Boundary(uint8_t value) {
    EXPECT_TRUE(writer_.WriteBoundaryBits(value));
    return *this;
  }
  std::vector<uint8_t> Done() {
    EXPECT_TRUE(writer_.Flush());
    return std::vector<uint8_t>(buffer_.begin(),
                                buffer_.begin() + writer_.Size());
  }

 private:
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(64);
  BufferBitWriter writer_{buffer_.data(), buffer_.size()};
};

// A stored block after `lead` bits of a fixed block that holds only its
// end-of-block code (7 zero bits), so the padding count is chosen.
std::vector<uint8_t> StoredAfterFixed(bool with_fixed,
                                      uint8_t padding,
                                      uint16_t len) {
  Bits bits;
  if (with_fixed)
    bits.Add(1, 0).Add(2, 1).Add(7, 0);
  bits.Add(1, 1).Add(2, 0).Boundary(padding);
  bits.Add(16, len).Add(16, static_cast<uint16_t>(~len));
  for (uint16_t i = 0; i < len; ++i)
    bits.Add(8, 'a' + i);
  return bits.Done();
}

TEST(PufferTest, StoredBlockPaddingAndEmptyBlocks) {
  struct Case {
    bool with_fixed;
    uint8_t padding;
    uint16_t len;
    bool puffs;
  } cases[] = {
      // 5 padding bits: any value fits bits 0 to 4 of the header byte.
      {false, 0x00, 3, true},
      {false, 0x1F, 3, true},
      {false, 0x15, 0, true},
      // 3 + 10 bits leave 3 padding bits.
      {true, 0x07, 2, true},
      // 10 + 3 = 13 bits: padding of 3; an empty stored block.
      {true, 0x00, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.padding) << " " << c.len);
    std::vector<uint8_t> deflate =
        StoredAfterFixed(c.with_fixed, c.padding, c.len);
    auto puff = Puff(deflate);
    ASSERT_EQ(puff.has_value(), c.puffs);
    auto inflated = InflatePuff(*puff);
    ASSERT_TRUE(inflated.has_value());
    EXPECT_EQ(inflated->size(), c.len);
    auto huffed = Huff(*puff, deflate.size());
    ASSERT_TRUE(huffed.has_value());
    EXPECT_TRUE(*huffed == deflate);
  }
}

TEST(PufferTest, EmptyStoredBlockPuffsToMetadataAndEndOfBlock) {
  std::vector<uint8_t> deflate = StoredAfterFixed(false, 0, 0);
  auto puff = Puff(deflate);
  ASSERT_TRUE(puff.has_value());
  // 2-byte length, header byte (final, stored), end of block.
  EXPECT_EQ(*puff, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0xFF, 0x81}));
  EXPECT_EQ(deflate, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0xFF, 0xFF}));
}

// Three empty fixed blocks (10 bits each) put the final stored block's header
// at bits 30 to 32, so 7 padding bits follow it.
std::vector<uint8_t> StoredWithSevenPaddingBits(uint8_t padding) {
  Bits bits;
  for (int i = 0; i < 3; ++i)
    bits.Add(1, 0).Add(2, 1).Add(7, 0);
  bits.Add(1, 1).Add(2, 0).Boundary(padding);
  bits.Add(16, 1).Add(16, 0xFFFE).Add(8, 'x');
  return bits.Done();
}

TEST(PufferTest, PaddingBitsOutsideTheHeaderByteAreRefused) {
  // Bits 5 and 6 of the padding would land in the type bits of the header
  // byte; the huffer would then re-create another stream.
  for (uint8_t padding : {0x20, 0x40, 0x7F}) {
    SCOPED_TRACE(int(padding));
    EXPECT_FALSE(Puff(StoredWithSevenPaddingBits(padding)).has_value());
  }
  // Seven padding bits whose top two are clear still round-trip.
  for (uint8_t padding : {0x00, 0x1F, 0x11}) {
    SCOPED_TRACE(int(padding));
    std::vector<uint8_t> deflate = StoredWithSevenPaddingBits(padding);
    auto puff = Puff(deflate);
    ASSERT_TRUE(puff.has_value());
    auto huffed = Huff(*puff, deflate.size());
    ASSERT_TRUE(huffed.has_value());
    EXPECT_TRUE(*huffed == deflate);
  }
}

TEST(PufferTest, RefusesInvalidBlocksAndSymbols) {
  struct Case {
    const char* what;
    std::vector<uint8_t> deflate;
  };
  std::vector<Case> cases;
  // Block type 3.
  cases.push_back({"type 3", Bits().Add(1, 1).Add(2, 3).Add(13, 0).Done()});
  // NLEN that is not the complement of LEN.
  cases.push_back({"nlen", Bits()
                               .Add(1, 1)
                               .Add(2, 0)
                               .Boundary(0)
                               .Add(16, 1)
                               .Add(16, 0)
                               .Add(8, 1)
                               .Done()});
  // Fixed literal/length symbols 286 and 287 (codes 11000110, 11000111 in
  // stream order, written reversed).
  cases.push_back(
      {"286", Bits().Add(1, 1).Add(2, 1).Add(8, 0x63).Add(8, 0).Done()});
  cases.push_back(
      {"287", Bits().Add(1, 1).Add(2, 1).Add(8, 0xE3).Add(8, 0).Done()});
  // Length code 257 (0000001, reversed 1000000) then distance codes 30 and
  // 31 (11110, 11111 reversed: 01111, 11111).
  cases.push_back(
      {"distance 30",
       Bits().Add(1, 1).Add(2, 1).Add(7, 0x40).Add(5, 0x0F).Add(16, 0).Done()});
  cases.push_back(
      {"distance 31",
       Bits().Add(1, 1).Add(2, 1).Add(7, 0x40).Add(5, 0x1F).Add(16, 0).Done()});
  // A dynamic header with HDIST 30 (31 distance codes).
  cases.push_back({"hdist 30", Bits()
                                   .Add(1, 1)
                                   .Add(2, 2)
                                   .Add(5, 0)
                                   .Add(5, 30)
                                   .Add(4, 0)
                                   .Add(32, 0)
                                   .Done()});
  // A stored block longer than the input.
  cases.push_back({"short stored", Bits()
                                       .Add(1, 1)
                                       .Add(2, 0)
                                       .Boundary(0)
                                       .Add(16, 9)
                                       .Add(16, 0xFFF6)
                                       .Done()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Puff(c.deflate).has_value());
  }
}

TEST(PufferTest, LastEndOfBlockNeedsOnlyItsOwnBits) {
  // A fixed final block of one literal: 3 + 8 + 7 = 18 bits, so 6 bits are
  // left after the literal, fewer than the longest fixed code of 9 bits.
  std::vector<uint8_t> deflate =
      Bits().Add(1, 1).Add(2, 1).Add(8, 0x0C).Add(7, 0).Done();
  ASSERT_EQ(deflate.size(), 3u);
  auto puff = Puff(deflate);
  ASSERT_TRUE(puff.has_value());
  EXPECT_EQ(InflatePuff(*puff), std::vector<uint8_t>{0});
  EXPECT_EQ(Huff(*puff, deflate.size()), deflate);
}

// Damaged deflate streams either fail to puff or puff to something that
// huffs back to the same bits (up to the unused bits of the last byte).
TEST(PufferTest, DamagedStreamsNeverCrashAndNeverComeBackWrong) {
  std::mt19937 rng(7);
  int refused = 0;
  int accepted = 0;
  for (const char* name :
       {"small_dynamic", "small_fixed", "small_stored", "small_mixed"}) {
    std::vector<uint8_t> original = ReadFixture(std::string(name) + ".deflate");
    ASSERT_FALSE(original.empty());
    for (int i = 0; i < 1000; ++i) {
      std::vector<uint8_t> damaged = original;
      switch (rng() % 3) {
        case 0:
          damaged[rng() % damaged.size()] ^= 1 << (rng() % 8);
          break;
        case 1:
          damaged[rng() % damaged.size()] = rng();
          break;
        case 2:
          damaged.resize(rng() % damaged.size());
          break;
      }
      uint64_t end_bit = 0;
      auto puff = Puff(damaged, &end_bit);
      if (!puff) {
        ++refused;
        continue;
      }
      ++accepted;
      auto huffed = Huff(*puff, damaged.size());
      ASSERT_TRUE(huffed.has_value());
      ASSERT_EQ(huffed->size(), (end_bit + 7) / 8);
      std::vector<uint8_t> expected(damaged.begin(),
                                    damaged.begin() + huffed->size());
      if (end_bit % 8 != 0)
        expected.back() &= (1 << (end_bit % 8)) - 1;
      ASSERT_TRUE(*huffed == expected);
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

// Damaged puffs either fail to huff or huff within the room given.
TEST(PufferTest, DamagedPuffsNeverCrash) {
  std::mt19937 rng(11);
  std::vector<uint8_t> deflate = ReadFixture("mixed_blocks.deflate");
  auto puff = Puff(deflate);
  ASSERT_TRUE(puff.has_value());
  puff->resize(4096);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> damaged = *puff;
    for (int n = rng() % 3 + 1; n > 0; --n)
      damaged[rng() % damaged.size()] = rng();
    if (rng() % 4 == 0)
      damaged.resize(rng() % damaged.size());
    auto huffed = Huff(damaged, deflate.size());
    if (!huffed) {
      ++refused;
    } else {
      ASSERT_LE(huffed->size(), deflate.size());
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace puffin
