/*
 * Tests the ELF relocation reader, writer and span pruning on a small zero-filled image. The
 * fixture maps file offsets 0 to 0x400 to RVAs from 0x10000, so an r_offset of 0x10200 stands for
 * file offset 0x200. Tests place raw entries with Rel32 or Rel64, then compare what Read collects
 * until the reader runs out.
 */
#include "components/zucchini/reloc_elf.h"

#include <string.h>

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

TEST(RelocElfTest, PruneSpans) {
  // The first span ends at 0x140, so the one at 0x120 overlaps it and is dropped; the last is
  // dropped for being empty.
  std::vector<RelocSectionSpan> spans = {
      {0x100, 0x40, 8}, {0x120, 0x40, 8}, {0x200, 0x10, 8}, {0x200, 0, 8}};
  PruneRelocSectionSpans(&spans);
  EXPECT_EQ((std::vector<RelocSectionSpan>{{0x100, 0x40, 8}, {0x200, 0x10, 8}}),
            spans);
}

class RelocElfReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(0x400, 0);
    ASSERT_EQ(AddressTranslator::kTranslatorOk,
              translator_.Initialize({{0, 0x400, 0x10000, 0x400}}));
  }
  // Writes the two 4-byte fields of a 32-bit entry: r_offset, then r_info, given here as `type`.
  void Rel32(offset_t at, uint32_t r_offset, uint32_t type) {
    memcpy(&image_[at], &r_offset, 4);
    memcpy(&image_[at + 4], &type, 4);
  }
  // Writes the first 16 bytes of a 64-bit entry; in a 24-byte RELA entry the addend after them
  // stays zero.
  void Rel64(offset_t at, uint64_t r_offset, uint64_t type) {
    memcpy(&image_[at], &r_offset, 8);
    memcpy(&image_[at + 8], &type, 8);
  }
  std::vector<Reference> Read(uint32_t width,
                              uint32_t type,
                              const std::vector<RelocSectionSpan>& spans,
                              offset_t lo,
                              offset_t hi) {
    RelocReaderElf reader(ByteView(image_.data(), image_.size()), width, type,
                          spans, lo, hi, translator_);
    std::vector<Reference> refs;
    // Each ReadNext result is collected in order, so the expectations check the order of
    // references as well.
    while (std::optional<Reference> ref = reader.ReadNext())
      refs.push_back(*ref);
    return refs;
  }

  std::vector<uint8_t> image_;
  AddressTranslator translator_;
};

using Refs = std::vector<Reference>;

TEST_F(RelocElfReaderTest, Elf32RelFromLo) {
  std::vector<RelocSectionSpan> spans = {{0x100, 0x20, 8}};
  // Only the low byte of 0x0108 is compared, so this entry counts as type 8.
  Rel32(0x100, 0x10200, 0x0108);  // R_386_RELATIVE, symbol bits above
  Rel32(0x108, 0x10204, 8);
  Rel32(0x110, 0x10208, 7);  // another type: skipped silently
  Rel32(0x118, 0x20000, 8);  // RVA outside the image: skipped
  EXPECT_EQ((Refs{{0x100, 0x200}, {0x108, 0x204}}),
            Read(4, 8, spans, 0, 0x400));
  // lo 4 bytes into the span starts at the next entry.
  EXPECT_EQ((Refs{{0x108, 0x204}}), Read(4, 8, spans, 0x104, 0x400));
  // hi inside an entry takes that whole entry.
  EXPECT_EQ((Refs{{0x100, 0x200}, {0x108, 0x204}}),
            Read(4, 8, spans, 0, 0x10A));
}

TEST_F(RelocElfReaderTest, Elf64RelaWithItsEntrySize) {
  // 72 bytes hold three 24-byte entries, at 0x100, 0x118 and 0x130. Stepping by 16, the size of
  // the two fields read, would miss the later ones.
  std::vector<RelocSectionSpan> spans = {{0x100, 72, 24}};
  Rel64(0x100, 0x10300, 8);
  // One more than the largest 32-bit value, so the entry is skipped with a warning while the one
  // after it is still read.
  Rel64(0x118, uint64_t{1} << 32, 8);  // r_offset of 2^32
  Rel64(0x130, 0x10310, 8);
  // Must exist before Read runs in order to catch the warning.
  base::test::ScopedLogCapture log;
  EXPECT_EQ((Refs{{0x100, 0x300}, {0x130, 0x310}}),
            Read(8, 8, spans, 0, 0x400));
  // A single line shows that the two valid entries log nothing.
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(logging::LOGGING_WARNING, log.lines[0].first);
  EXPECT_EQ("Warning: Skipping r_offset whose value exceeds 32-bits.",
            log.lines[0].second);
}

TEST_F(RelocElfReaderTest, SeveralSpansAndWriter) {
  std::vector<RelocSectionSpan> spans = {{0x100, 0x10, 8}, {0x180, 0x8, 8}};
  Rel32(0x100, 0x10200, 23);
  Rel32(0x108, 0x10204, 23);
  Rel32(0x180, 0x10208, 23);
  EXPECT_EQ((Refs{{0x100, 0x200}, {0x108, 0x204}, {0x180, 0x208}}),
            Read(4, 23, spans, 0, 0x400));
  // 0x110 is exactly the end of the first span, so the reader starts there and moves on to the
  // span at 0x180.
  EXPECT_EQ((Refs{{0x180, 0x208}}), Read(4, 23, spans, 0x110, 0x400));

  RelocWriterElf writer(MutableByteView(image_.data(), image_.size()), 4,
                        translator_);
  writer.WriteNext({0x108, 0x3F0});
  // Offset 0x3F0 is stored as its RVA, 0x10000 + 0x3F0.
  EXPECT_EQ(0x103F0u,
            ByteView(image_.data(), image_.size()).read<uint32_t>(0x108));
  // The r_info half of the entry keeps the type set above.
  EXPECT_EQ(23u, ByteView(image_.data(), image_.size()).read<uint32_t>(0x10C));
  RelocWriterElf wide(MutableByteView(image_.data(), image_.size()), 8,
                      translator_);
  wide.WriteNext({0x200, 0x10});
  // With width 8 the RVA is written as a 64-bit value whose upper half is zero.
  EXPECT_EQ(0x10010ull,
            ByteView(image_.data(), image_.size()).read<uint64_t>(0x200));
  // A field past the image is not written.
  wide.WriteNext({0x3FC, 0x10});
  // Only 4 bytes remain at 0x3FC where 8 are needed; a write would have put 0x10, the low byte of
  // 0x10010, here.
  EXPECT_EQ(0u, image_[0x3FC]);
}

}  // namespace
}  // namespace zucchini
