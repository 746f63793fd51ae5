/*
 * Checks the PE disassembler on a small hand-built image and on real executables. PeBuilder writes
 * an image from a few fields, a test changes some of them or patches the bytes, and Parse sends
 * the result through the factory, which gives null for a refused image. ReadAllReferences then
 * drains one reference group: 0 for relocations, 1 for absolute and 2 for relative references. The
 * expected pairs are file offsets, location first and target second.
 */
#include "components/zucchini/disassembler_win32.h"

#include <string.h>

#include <vector>

#include "base/test/scoped_log_capture.h"
#include "components/zucchini/test/fixtures.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

using test::View;

// The index is not checked, so it must be 0, 1 or 2. Making a reader also triggers the lazy search
// for that family.
std::vector<Reference> ReadAllReferences(Disassembler* d, size_t group_index) {
  std::vector<Reference> refs;
  std::unique_ptr<ReferenceReader> reader =
      d->GetReferenceGroups()[group_index].MakeReader(d);
  while (std::optional<Reference> ref = reader->ReadNext())
    refs.push_back(*ref);
  return refs;
}

// A small PE image made field by field, so each header rule can be broken
// on its own. Offsets: headers, .text at 0x400 (RVA 0x1000), .reloc at
// 0x600 (RVA 0x2000).
struct PeBuilder {
  bool x64 = false;
  uint32_t e_lfanew = 0x80;
  uint16_t size_of_optional_header = 0;  // 0: the full size
  uint32_t number_of_rva_and_sizes = 16;
  uint32_t text_characteristics = 0x60000020;
  uint32_t text_rva = 0x1000;
  uint32_t reloc_rva = 0x2000;
  uint32_t size_of_image = 0x3000;
  // When false, the directory keeps RVA 0 and size 0, and RVA 0 lies in neither section.
  bool with_relocs = true;

  // The absolute address, the call and the relocation page are written for the default RVAs and do
  // not follow text_rva or reloc_rva. Tests that move a section can therefore check parsing, but
  // not these references.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> image(0x800, 0);
    // memcpy stores the host's byte order, so the fields come out right on little-endian hosts,
    // and it allows unaligned positions. The position is not checked against the image size.
    auto put16 = [&](size_t at, uint16_t v) { memcpy(&image[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
    auto put64 = [&](size_t at, uint64_t v) { memcpy(&image[at], &v, 8); };
    const uint64_t image_base = x64 ? 0x140000000ull : 0x400000;
    image[0] = 'M';
    image[1] = 'Z';
    put32(60, e_lfanew);
    memcpy(&image[e_lfanew], "PE\0\0", 4);
    const size_t coff = e_lfanew + 4;
    put16(coff + 2, 2);  // sections
    const uint16_t min_size = x64 ? 112 : 96;
    // 0 selects 96 + 128 = 224 for PE32 or 112 + 128 = 240 for PE32+.
    put16(coff + 16, size_of_optional_header
                         ? size_of_optional_header
                         : static_cast<uint16_t>(min_size + 8 * 16));
    const size_t opt = coff + 20;
    put16(opt, x64 ? 0x20B : 0x10B);
    if (x64)
      put64(opt + 24, image_base);
    else
      put32(opt + 28, static_cast<uint32_t>(image_base));
    put32(opt + 56, size_of_image);
    put32(opt + (x64 ? 108 : 92), number_of_rva_and_sizes);
    if (with_relocs) {
      put32(opt + min_size + 40, reloc_rva);
      // One block: an 8-byte block header and two 2-byte entries.
      put32(opt + min_size + 44, 12);
    }
    // Placed after the full-size header even when size_of_optional_header is smaller, because that
    // is where ParseHeaders reads it.
    const size_t table = opt + (x64 ? 240 : 224);
    auto section = [&](size_t index, uint32_t rva, uint32_t raw,
                       uint32_t chars) {
      size_t s = table + 40 * index;
      put32(s + 8, 0x200);
      put32(s + 12, rva);
      put32(s + 16, 0x200);
      put32(s + 20, raw);
      put32(s + 36, chars);
    };
    section(0, text_rva, 0x400, text_characteristics);
    section(1, reloc_rva, 0x600, 0x42000040);
    // .text: an absolute address at 0x410 of RVA 0x1100, and a call at
    // 0x420 to RVA 0x1080.
    if (x64)
      put64(0x410, image_base + 0x1100);
    else
      put32(0x410, static_cast<uint32_t>(image_base + 0x1100));
    image[0x420] = 0xE8;
    // The operand is at RVA 0x1021 and counts from the next instruction at 0x1025, so the stored
    // value is 0x5B.
    put32(0x421, 0x1080 - (0x1021 + 4));
    // .reloc: one block for page 0x1000 with the entry for 0x410 and a
    // padding entry.
    put32(0x600, 0x1000);
    put32(0x604, 12);
    // Type in the top four bits, page offset in the low twelve: 0x3010 for x86, 0xA010 for x64.
    // Page 0x1000 plus 0x010 is RVA 0x1010, at file offset 0x410.
    put16(0x608, static_cast<uint16_t>(((x64 ? 10 : 3) << 12) | 0x010));
    put16(0x60A, 0);
    return image;
  }
};

std::unique_ptr<Disassembler> Parse(const std::vector<uint8_t>& image,
                                    bool x64) {
  return MakeDisassemblerOfType(View(image), x64 ? kExeWin32X64 : kExeWin32X86);
}

TEST(DisassemblerWin32Test, SyntheticImageFamilies) {
  for (bool x64 : {false, true}) {
    SCOPED_TRACE(x64 ? "x64" : "x86");
    PeBuilder builder;
    builder.x64 = x64;
    std::vector<uint8_t> image = builder.Build();
    std::unique_ptr<Disassembler> d = Parse(image, x64);
    ASSERT_TRUE(d);
    EXPECT_EQ(x64 ? "Windows PE x64" : "Windows PE x86", d->GetExeTypeName());
    std::vector<ReferenceGroup> groups = d->GetReferenceGroups();
    ASSERT_EQ(3u, groups.size());
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(i, groups[i].type_tag());
      EXPECT_EQ(i, groups[i].pool_tag());
      EXPECT_FALSE(groups[i].has_mixer());
    }
    EXPECT_EQ(2u, groups[0].width());
    EXPECT_EQ(x64 ? 8u : 4u, groups[1].width());
    EXPECT_EQ(4u, groups[2].width());
    // The entry at 0x608 names the field at 0x410; the padding entry at 0x60A yields nothing.
    EXPECT_EQ((std::vector<Reference>{{0x608, 0x410}}),
              ReadAllReferences(d.get(), 0));
    // RVA 0x1100 lies 0x100 into .text, hence file offset 0x500.
    EXPECT_EQ((std::vector<Reference>{{0x410, 0x500}}),
              ReadAllReferences(d.get(), 1));
    EXPECT_EQ((std::vector<Reference>{{0x421, 0x480}}),
              ReadAllReferences(d.get(), 2));

    // Writers re-encode into a copy, which reads back the new targets.
    std::vector<uint8_t> out = image;
    MutableByteView view(out.data(), out.size());
    // 0x5F0 is RVA 0x11F0, so the field becomes the image base plus 0x11F0.
    groups[1].MakeWriter(d.get(), view)->WriteNext({0x410, 0x5F0});
    // 0x400 is RVA 0x1000, before the call, so the displacement turns negative: 0x1000 - 0x1025 =
    // -0x25. It stays inside .text, or the second parse would drop it.
    groups[2].MakeWriter(d.get(), view)->WriteNext({0x421, 0x400});
    std::unique_ptr<Disassembler> d2 = Parse(out, x64);
    ASSERT_TRUE(d2);
    EXPECT_EQ((std::vector<Reference>{{0x410, 0x5F0}}),
              ReadAllReferences(d2.get(), 1));
    EXPECT_EQ((std::vector<Reference>{{0x421, 0x400}}),
              ReadAllReferences(d2.get(), 2));

    // A fresh copy, as moving the relocation changes which field counts as an absolute address.
    // 0x420 is RVA 0x1020, still within the block's page 0x1000.
    std::vector<uint8_t> moved = image;
    groups[0]
        .MakeWriter(d.get(), MutableByteView(moved.data(), moved.size()))
        ->WriteNext({0x608, 0x420});
    std::unique_ptr<Disassembler> d3 = Parse(moved, x64);
    ASSERT_TRUE(d3);
    EXPECT_EQ((std::vector<Reference>{{0x608, 0x420}}),
              ReadAllReferences(d3.get(), 0));
  }
}

// A relative call must land in its own section to be kept, while an x64
// RIP-relative operand may reach any translated RVA.
TEST(DisassemblerWin32Test, RelativeTargetsOutsideTheirSection) {
  PeBuilder builder;
  builder.x64 = true;
  std::vector<uint8_t> image = builder.Build();
  auto put32 = [&](size_t at, uint32_t v) { memcpy(&image[at], &v, 4); };
  image[0x430] = 0xE8;  // call to RVA 0x2010 in .reloc
  // The next instruction is at 0x1035, so the displacement is 0xFDB. The target translates but is
  // outside .text, so no reference at 0x431 is expected.
  put32(0x431, 0x2010 - (0x1031 + 4));
  image[0x440] = 0x48;  // mov rax, [rip + disp] reading RVA 0x2010
  image[0x441] = 0x8B;
  image[0x442] = 0x05;
  // The next instruction is at 0x1047, so the displacement is 0xFC9; RVA 0x2010 is file offset
  // 0x610.
  put32(0x443, 0x2010 - (0x1043 + 4));
  std::unique_ptr<Disassembler> d = Parse(image, true);
  ASSERT_TRUE(d);
  EXPECT_EQ((std::vector<Reference>{{0x421, 0x480}, {0x443, 0x610}}),
            ReadAllReferences(d.get(), 2));
}

TEST(DisassemblerWin32Test, HeaderRules) {
  const struct {
    const char* name;
    bool x64;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*change)(PeBuilder&);
    bool parses;
  } cases[] = {
      {"e_lfanew 0x40", false, [](PeBuilder& b) { b.e_lfanew = 0x40; }, true},
      {"e_lfanew 0x44", false, [](PeBuilder& b) { b.e_lfanew = 0x44; }, false},
      {"e_lfanew 0x38", false, [](PeBuilder& b) { b.e_lfanew = 0x38; }, false},
      {"optional header 224 with 16 directories", false, [](PeBuilder&) {},
       true},
      {"optional header 232", false,
       [](PeBuilder& b) { b.size_of_optional_header = 232; }, false},
      {"optional header 144 with 6 directories", false,
       [](PeBuilder& b) {
         // 144 - 96 = 48 bytes, exactly the 6 directories declared and the fewest that include the
         // relocation directory.
         b.size_of_optional_header = 144;
         b.number_of_rva_and_sizes = 6;
       },
       true},
      {"5 directories", false,
       [](PeBuilder& b) {
         // The size and the count agree, 40 bytes for 5 directories, so the refusal comes from the
         // missing relocation directory alone.
         b.size_of_optional_header = 136;
         b.number_of_rva_and_sizes = 5;
       },
       false},
      {"x64 optional header 160 with 6 directories", true,
       [](PeBuilder& b) {
         b.size_of_optional_header = 160;
         b.number_of_rva_and_sizes = 6;
       },
       true},
      {"code without the read right", false,
       [](PeBuilder& b) { b.text_characteristics = 0x20000020; }, false},
      {"section past SizeOfImage", false,
       [](PeBuilder& b) { b.text_rva = 0x2F00; }, false},
      // No valid RVA reaches 0x7FFFFFFF.
      {"SizeOfImage 0x7FFFFFFE", false,
       [](PeBuilder& b) { b.size_of_image = 0x7FFFFFFE; }, true},
      {"SizeOfImage 0x7FFFFFFF", false,
       [](PeBuilder& b) { b.size_of_image = 0x7FFFFFFF; }, false},
      {"x64 SizeOfImage 0x80000000", true,
       [](PeBuilder& b) { b.size_of_image = 0x80000000; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder builder;
    builder.x64 = c.x64;
    c.change(builder);
    EXPECT_EQ(c.parses, static_cast<bool>(Parse(builder.Build(), c.x64)));
  }
  // Each architecture refuses the other's optional header.
  EXPECT_FALSE(Parse(PeBuilder{}.Build(), true));
}

TEST(DisassemblerWin32Test, SectionsOutOfRvaOrderWarn) {
  PeBuilder builder;
  // Section 0 is now at 0x2000 and section 1 at 0x1000, so only the second falls below its
  // predecessor and a single warning appears.
  builder.text_rva = 0x2000;
  builder.reloc_rva = 0x1000;
  base::test::ScopedLogCapture log;
  std::unique_ptr<Disassembler> d = Parse(builder.Build(), false);
  ASSERT_TRUE(d);
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ(logging::LOGGING_WARNING, log.lines[0].first);
  EXPECT_EQ("RVA anomaly found for Section 1", log.lines[0].second);
}

TEST(DisassemblerWin32Test, AppendedBytesAreNotPartOfTheImage) {
  std::vector<uint8_t> image = PeBuilder{}.Build();
  // The furthest raw data ends at 0x600 + 0x200 = 0x800, so the 300 extra bytes are cut off.
  image.resize(image.size() + 300, 0xCC);
  std::unique_ptr<Disassembler> d = Parse(image, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(0x800u, d->image().size());
}

TEST(DisassemblerWin32Test, NoRelocationTable) {
  PeBuilder builder;
  builder.with_relocs = false;
  std::unique_ptr<Disassembler> d = Parse(builder.Build(), false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(ReadAllReferences(d.get(), 0).empty());
  EXPECT_TRUE(ReadAllReferences(d.get(), 1).empty());
  // Relative references are still found.
  EXPECT_EQ(1u, ReadAllReferences(d.get(), 2).size());
}

// Real images from the mingw-w64 toolchains: every relocation of the
// image's type names a field the absolute family reads, and calls are
// found in the code.
TEST(DisassemblerWin32Test, RealImages) {
  const struct {
    const char* name;
    ExecutableType type;
  } cases[] = {{"x86_v1.exe", kExeWin32X86},
               {"x64_v1.exe", kExeWin32X64},
               {"large_x64_v2.exe", kExeWin32X64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = test::ReadFixture(c.name);
    ASSERT_FALSE(image.empty());
    std::unique_ptr<Disassembler> d =
        MakeDisassemblerOfType(View(image), c.type);
    ASSERT_TRUE(d);
    // The other architecture refuses the image.
    EXPECT_FALSE(MakeDisassemblerOfType(
        View(image), c.type == kExeWin32X86 ? kExeWin32X64 : kExeWin32X86));
    std::vector<Reference> relocs = ReadAllReferences(d.get(), 0);
    std::vector<Reference> abs32 = ReadAllReferences(d.get(), 1);
    std::vector<Reference> rel32 = ReadAllReferences(d.get(), 2);
    EXPECT_GT(relocs.size(), 10u);
    EXPECT_GT(abs32.size(), 10u);
    EXPECT_GT(rel32.size(), 100u);
    // Absolute locations are gathered from relocation targets, so they should not outnumber the
    // relocations.
    EXPECT_LE(abs32.size(), relocs.size());
    // Strict order also rules out a location listed twice.
    for (size_t i = 1; i < rel32.size(); ++i)
      ASSERT_LT(rel32[i - 1].location, rel32[i].location);
    for (const Reference& ref : abs32) {
      bool named = std::any_of(
          relocs.begin(), relocs.end(),
          [&](const Reference& r) { return r.target == ref.location; });
      ASSERT_TRUE(named) << ref.location;
    }
  }
}

}  // namespace
}  // namespace zucchini
