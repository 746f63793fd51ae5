#include "components/zucchini/rel32_finder.h"

#include <vector>

#include "gtest/gtest.h"

namespace zucchini {
namespace {

class Rel32FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AddressTranslator::kTranslatorOk,
              translator_.Initialize({{0, 0x1000, 0x1000, 0x1000}}));
  }

  // Offsets of the candidates found in `bytes`, accepting each when
  // `accept` is set.
  template <class Finder>
  std::vector<offset_t> Find(const std::vector<uint8_t>& bytes, bool accept) {
    ByteView image(bytes.data(), bytes.size());
    Finder finder(image, translator_);
    finder.SetRegion(image);
    std::vector<offset_t> found;
    while (finder.FindNext()) {
      found.push_back(finder.GetRel32().location);
      if (accept)
        finder.Accept();
    }
    return found;
  }

  AddressTranslator translator_;
};

using Offsets = std::vector<offset_t>;

TEST_F(Rel32FinderTest, X86Opcodes) {
  // E8 with four bytes at the end of the region is a candidate; E8 with
  // three is not.
  EXPECT_EQ((Offsets{1}), Find<Rel32FinderX86>({0xE8, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{}), Find<Rel32FinderX86>({0xE8, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{1}), Find<Rel32FinderX86>({0xE9, 1, 2, 3, 4}, true));
  EXPECT_EQ((Offsets{2}), Find<Rel32FinderX86>({0x0F, 0x80, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{2}), Find<Rel32FinderX86>({0x0F, 0x8F, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{}), Find<Rel32FinderX86>({0x0F, 0x7F, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{}), Find<Rel32FinderX86>({0x0F, 0x90, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{}), Find<Rel32FinderX86>({0x0F, 0x85, 0, 0, 0}, true));
}

TEST_F(Rel32FinderTest, RejectedCandidateResumesOneByteOn) {
  std::vector<uint8_t> bytes = {0xE8, 0xE8, 0, 0, 0, 0};
  EXPECT_EQ((Offsets{1}), Find<Rel32FinderX86>(bytes, true));
  EXPECT_EQ((Offsets{1, 2}), Find<Rel32FinderX86>(bytes, false));
}

TEST_F(Rel32FinderTest, X64Opcodes) {
  // In 48 8B 05 disp32 the candidate is at 8B and the location two bytes
  // after it; RIP-relative operands may point anywhere.
  std::vector<uint8_t> mov = {0x48, 0x8B, 0x05, 0x10, 0, 0, 0};
  ByteView image(mov.data(), mov.size());
  Rel32FinderX64 finder(image, translator_);
  finder.SetRegion(image);
  ASSERT_TRUE(finder.FindNext());
  EXPECT_EQ(3u, finder.GetRel32().location);
  EXPECT_EQ(0x1000u + 3 + 4 + 0x10, finder.GetRel32().target_rva);
  EXPECT_TRUE(finder.GetRel32().can_point_outside_section);
  EXPECT_EQ((Offsets{2}), Find<Rel32FinderX64>({0x8D, 0x0D, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{2}), Find<Rel32FinderX64>({0xFF, 0x15, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{2}), Find<Rel32FinderX64>({0xFF, 0x25, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{}), Find<Rel32FinderX64>({0x8A, 0x05, 0, 0, 0, 0}, true));
  EXPECT_EQ((Offsets{}), Find<Rel32FinderX64>({0xFF, 0x35, 0, 0, 0, 0}, true));
}

TEST_F(Rel32FinderTest, ReaderAndWriter) {
  std::vector<uint8_t> bytes(0x100, 0x90);
  // call at 0x10 to 0x80 (displacement from the end of its 4 bytes).
  bytes[0x10] = 0xE8;
  int32_t disp = 0x80 - (0x11 + 4);
  memcpy(&bytes[0x11], &disp, 4);
  std::vector<offset_t> locations = {0x11};
  Rel32ReaderX86 reader(ByteView(bytes.data(), bytes.size()), 0, 0x100,
                        &locations, translator_);
  EXPECT_EQ((Reference{0x11, 0x80}), reader.ReadNext());
  EXPECT_EQ(std::nullopt, reader.ReadNext());
  Rel32ReaderX86 outside(ByteView(bytes.data(), bytes.size()), 0x12, 0x100,
                         &locations, translator_);
  EXPECT_EQ(std::nullopt, outside.ReadNext());

  Rel32WriterX86 writer(MutableByteView(bytes.data(), bytes.size()),
                        translator_);
  writer.WriteNext({0x11, 0x05});
  int32_t written;
  memcpy(&written, &bytes[0x11], 4);
  EXPECT_EQ(0x05 - (0x11 + 4), written);
  // A body that would pass the image's end is not written.
  writer.WriteNext({0xFE, 0x05});
  EXPECT_EQ(0x90, bytes[0xFE]);
}

}  // namespace
}  // namespace zucchini
