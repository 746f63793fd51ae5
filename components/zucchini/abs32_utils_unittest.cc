/*
 * Tests address conversion, reading and writing of references, the clean-up of location lists and
 * the gap walk on small hand-built images. The fixture maps offsets 0 to 0x1FF to RVAs from
 * 0x1000, so a 4-byte field holding kBase + 0x1000 + n refers to offset n. The clean-up and gap
 * tests need no translator and use plain vectors.
 */
#include "components/zucchini/abs32_utils.h"

#include <vector>

#include "gtest/gtest.h"

namespace zucchini {
namespace {

constexpr uint64_t kBase = 0x00400000;

class Abs32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AddressTranslator::kTranslatorOk,
              translator_.Initialize({{0, 0x200, 0x1000, 0x200}}));
    image_.assign(0x200, 0);
  }
  void Put32(offset_t at, uint32_t value) {
    memcpy(image_.data() + at, &value, 4);
  }
  ByteView view() const { return ByteView(image_.data(), image_.size()); }

  AddressTranslator translator_;
  std::vector<uint8_t> image_;
};

TEST_F(Abs32Test, AddressCodec) {
  Put32(0x10, kBase + 0x1000);
  // One below the base has no RVA, and 0x7FFFFFFF lies past the highest RVA accepted.
  Put32(0x20, kBase - 1);
  Put32(0x30, kBase + 0x7FFFFFFF);
  AbsAddress address(4, kBase);
  ASSERT_TRUE(address.Read(0x10, view()));
  EXPECT_EQ(0x1000u, address.ToRva());
  ASSERT_TRUE(address.Read(0x20, view()));
  EXPECT_EQ(kInvalidRva, address.ToRva());
  ASSERT_TRUE(address.Read(0x30, view()));
  EXPECT_EQ(kInvalidRva, address.ToRva());
  // Four bytes at 0x1FD would end at 0x201, one past the image; 0x200 is already outside.
  EXPECT_FALSE(address.Read(0x1FD, view()));
  EXPECT_FALSE(address.Read(0x200, view()));

  // An RVA that would wrap past 32 bits is refused and the value kept.
  AbsAddress high(4, 0xFFFFF000);
  EXPECT_TRUE(high.FromRva(0x10));
  EXPECT_EQ(0xFFFFF010u, high.value());
  EXPECT_FALSE(high.FromRva(0x1000));
  EXPECT_EQ(0xFFFFF010u, high.value());
  EXPECT_FALSE(high.FromRva(0x7FFFFFFF));

  // The 8-byte form takes a base above 2^32. A write needs all eight bytes, so offset 1 of an
  // 8-byte buffer is refused.
  AbsAddress wide(8, 0x140000000ull);
  EXPECT_TRUE(wide.FromRva(0x2345));
  std::vector<uint8_t> out(8, 0);
  EXPECT_TRUE(wide.Write(0, MutableByteView(out.data(), out.size())));
  EXPECT_EQ(0x140002345ull, ByteView(out.data(), 8).read<uint64_t>(0));
  EXPECT_FALSE(wide.Write(1, MutableByteView(out.data(), out.size())));
}

TEST_F(Abs32Test, ReaderSkipsUntranslatableAndWriterRoundTrips) {
  Put32(0x10, kBase + 0x1100);  // target offset 0x100
  Put32(0x20, kBase + 0x5000);  // no unit holds this RVA
  Put32(0x30, kBase + 0x1004);
  std::vector<offset_t> locations = {0x10, 0x20, 0x30};
  Abs32Reader reader(
      Abs32RvaScanner(view(), AbsAddress(4, kBase), locations, 0, 0x200),
      translator_);
  EXPECT_EQ((Reference{0x10, 0x100}), reader.ReadNext());
  EXPECT_EQ((Reference{0x30, 0x4}), reader.ReadNext());
  EXPECT_EQ(std::nullopt, reader.ReadNext());

  // The range [0x14, 0x30) leaves out 0x10 and 0x30; the one field inside, at 0x20, has no target
  // offset, so nothing comes out.
  Abs32Reader ranged(
      Abs32RvaScanner(view(), AbsAddress(4, kBase), locations, 0x14, 0x30),
      translator_);
  EXPECT_EQ(std::nullopt, ranged.ReadNext());

  std::vector<uint8_t> out(0x200, 0);
  Abs32Writer writer(MutableByteView(out.data(), out.size()),
                     AbsAddress(4, kBase), translator_);
  writer.WriteNext({0x40, 0x180});
  EXPECT_EQ(kBase + 0x1180,
            ByteView(out.data(), out.size()).read<uint32_t>(0x40));
  // A target without an RVA writes nothing.
  writer.WriteNext({0x50, 0x300});
  EXPECT_EQ(0u, ByteView(out.data(), out.size()).read<uint32_t>(0x50));
  // A body past the image writes nothing rather than overrunning.
  writer.WriteNext({0x1FE, 0x10});
  EXPECT_EQ(0u, out[0x1FE]);

  // Only 0x20 goes, and the other two locations close up in their order.
  EXPECT_EQ(1u, RemoveUntranslatableAbs32(view(), AbsAddress(4, kBase),
                                          translator_, &locations));
  EXPECT_EQ((std::vector<offset_t>{0x10, 0x30}), locations);
}

TEST(Abs32CleanupTest, RemoveOverlapping) {
  std::vector<offset_t> locations = {0x100, 0x102, 0x104};
  // 0x102 lies 2 bytes after 0x100 and is dropped; 0x104 is then measured against 0x100, and a
  // distance of 4 is just enough.
  EXPECT_EQ(1u, RemoveOverlappingAbs32(4, &locations));
  EXPECT_EQ((std::vector<offset_t>{0x100, 0x104}), locations);
  std::vector<offset_t> one = {5};
  EXPECT_EQ(0u, RemoveOverlappingAbs32(8, &one));
  // 9 is only 3 past 6, but 6 has been dropped by then, so the distance that counts is 9 - 0.
  std::vector<offset_t> chained = {0, 6, 9};
  EXPECT_EQ(1u, RemoveOverlappingAbs32(8, &chained));
  EXPECT_EQ((std::vector<offset_t>{0, 9}), chained);
}

TEST(Abs32GapFinderTest, Gaps) {
  std::vector<uint8_t> image(0x40, 0);
  ByteView view(image.data(), image.size());
  std::vector<offset_t> locations = {0x08, 0x0C, 0x20};
  auto gaps_of = [&](offset_t begin, offset_t end) {
    std::vector<std::pair<offset_t, offset_t>> gaps;
    Abs32GapFinder finder(view, view.sub(begin, end - begin), locations, 4);
    while (finder.FindNext()) {
      // Gaps are turned back into offsets from the image's start, not the region's, so that they
      // compare with `locations`.
      ByteView gap = finder.GetGap();
      gaps.emplace_back(static_cast<offset_t>(gap.begin() - image.data()),
                        static_cast<offset_t>(gap.end() - image.data()));
    }
    return gaps;
  };
  using Gaps = std::vector<std::pair<offset_t, offset_t>>;
  // Touching fields at 8 and 0xC leave no empty gap between them.
  EXPECT_EQ((Gaps{{0, 8}, {0x10, 0x20}, {0x24, 0x40}}), gaps_of(0, 0x40));
  // A region starting inside a field starts after it.
  EXPECT_EQ((Gaps{{0x10, 0x20}}), gaps_of(0x0A, 0x20));
  // The field at 0x20 ends at 0x24, before the region, so the gap starts at the region's own edge.
  EXPECT_EQ((Gaps{{0x28, 0x30}}), gaps_of(0x28, 0x30));
  // The fields at 8 and 0xC fill the region to its last byte, so the first FindNext returns false.
  EXPECT_EQ((Gaps{}), gaps_of(0x08, 0x10));
}

}  // namespace
}  // namespace zucchini
