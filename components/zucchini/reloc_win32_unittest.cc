/*
 * Tests the listing, reading and writing of relocation blocks on a hand-built image of 0x400
 * bytes. The fixture writes blocks into the image, each test passes their region to
 * ListRelocBlocks, and the block offsets that come back drive the reader or the writer. An entry
 * holds its type in the top four bits and an offset within the block's page in the low twelve.
 * Targets are file offsets, tied to RVAs by the translator.
 */
#include "components/zucchini/reloc_win32.h"

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

class RelocWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(0x400, 0);
    // One unit mapping offsets [0, 0x400) to RVAs [0x1000, 0x1400).
    ASSERT_EQ(AddressTranslator::kTranslatorOk,
              translator_.Initialize({{0, 0x400, 0x1000, 0x400}}));
  }
  void Put16(offset_t at, uint16_t v) { memcpy(&image_[at], &v, 2); }
  void Put32(offset_t at, uint32_t v) { memcpy(&image_[at], &v, 4); }
  // A block at `at` for `page` with `entries`; returns its end.
  offset_t Block(offset_t at, uint32_t page, std::vector<uint16_t> entries) {
    Put32(at, page);
    // The size counts the 8-byte header too, so two entries give 12. Nothing is padded here: an
    // odd number of entries gives a size that is not a multiple of 4.
    Put32(at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
      Put16(at + 8 + 2 * i, entries[i]);
    return at + 8 + 2 * static_cast<offset_t>(entries.size());
  }
  ByteView view() const { return ByteView(image_.data(), image_.size()); }

  std::vector<uint8_t> image_;
  AddressTranslator translator_;
};

TEST_F(RelocWin32Test, ListBlocks) {
  std::vector<offset_t> blocks;
  offset_t end = Block(0x300, 0x1000, {0x3010, 0x3020});
  end = Block(end, 0x1100, {});  // header only
  EXPECT_TRUE(ListRelocBlocks(view(), {0x300, end - 0x300}, &blocks));
  EXPECT_EQ((std::vector<offset_t>{0x300, 0x30C}), blocks);
  // Four bytes of padding after the last block are refused.
  EXPECT_FALSE(ListRelocBlocks(view(), {0x300, end - 0x300 + 4}, &blocks));
  // An empty region is valid, and it clears what earlier calls left in the vector.
  EXPECT_TRUE(ListRelocBlocks(view(), {0x300, 0}, &blocks));
  EXPECT_TRUE(blocks.empty());
  // A block size of 10 is not a multiple of 4.
  Block(0x380, 0x1000, {0x3010});
  EXPECT_FALSE(ListRelocBlocks(view(), {0x380, 12}, &blocks));
}

TEST_F(RelocWin32Test, ReadsEntriesOfItsTypeFromLo) {
  // The entries lie at 0x308 to 0x30E, then at 0x318 and 0x31A. On page 0x1100 the entry 0x3008 is
  // type 3 at RVA 0x1108, which maps to offset 0x108.
  offset_t end = Block(0x300, 0x1000, {0x3010, 0x0000, 0xA020, 0x3030});
  end = Block(end, 0x1100, {0x3008, 0x0000});
  RelocRegion region{0x300, end - 0x300};
  std::vector<offset_t> blocks;
  ASSERT_TRUE(ListRelocBlocks(view(), region, &blocks));

  auto read = [&](offset_t lo, offset_t hi, uint16_t type) {
    RelocReaderWin32 reader(RelocRvaReaderWin32(view(), region, blocks, lo, hi),
                            type, 0x400 - 3, translator_);
    std::vector<Reference> refs;
    while (std::optional<Reference> ref = reader.ReadNext())
      refs.push_back(*ref);
    return refs;
  };
  using Refs = std::vector<Reference>;
  EXPECT_EQ((Refs{{0x308, 0x10}, {0x30E, 0x30}, {0x318, 0x108}}),
            read(0, 0x400, 3));
  EXPECT_EQ((Refs{{0x30C, 0x20}}), read(0, 0x400, 10));
  // From a lo between two entries reading starts at the next one.
  EXPECT_EQ((Refs{{0x30E, 0x30}, {0x318, 0x108}}), read(0x30B, 0x400, 3));
  // A lo before the region is accepted, and entries beyond hi are left out.
  EXPECT_EQ((Refs{{0x308, 0x10}}), read(0x100, 0x30A, 3));
}

TEST_F(RelocWin32Test, WriterKeepsEntriesWithinTheirPage) {
  offset_t end = Block(0x300, 0x1100, {0x3010, 0x3020});
  RelocRegion region{0x300, end - 0x300};
  std::vector<offset_t> blocks;
  ASSERT_TRUE(ListRelocBlocks(view(), region, &blocks));
  RelocWriterWin32 writer(3, MutableByteView(image_.data(), image_.size()),
                          region, blocks, translator_);
  // Page 0x1100 taken from 0x1123 leaves 0x023, and type 3 stays in the top bits.
  writer.WriteNext({0x308, 0x123});  // RVA 0x1123
  EXPECT_EQ(0x3023, view().read<uint16_t>(0x308));
  // Created after the valid write, so that the log holds only what the second write reports.
  base::test::ScopedLogCapture log;
  writer.WriteNext({0x30A, 0x50});  // RVA 0x1050, below the page
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("Invalid RVA at 0000030A.", log.lines[0].second);
  EXPECT_EQ(0x3020, view().read<uint16_t>(0x30A));
}

}  // namespace
}  // namespace zucchini
