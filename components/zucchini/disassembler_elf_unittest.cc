/*
 * Tests the ELF disassembler on hand-made sections, on fixture images of four architectures and on
 * altered copies of them. Real images are parsed, their references listed and the relative ones
 * written back, while images with a wrong header field must be rejected. The last test takes the
 * whole path, building a patch between two builds and applying it to the old one. One fixture
 * table drives both the parsing test and this round trip.
 */
#include "components/zucchini/disassembler_elf.h"

#include <string.h>

#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "components/zucchini/patch_reader.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

using test::View;

// Drains a reader that covers the whole kept image.
std::vector<Reference> ReadAll(Disassembler* d, const ReferenceGroup& group) {
  std::vector<Reference> refs;
  std::unique_ptr<ReferenceReader> reader = group.MakeReader(d);
  while (std::optional<Reference> ref = reader->ReadNext())
    refs.push_back(*ref);
  return refs;
}

TEST(ClassifySectionTest, Classes) {
  constexpr uint32_t kProgbits = 1, kNobits = 8;
  // The cases assume an image of 0x2000 bytes. The first gets all four bits, 1 + 2 + 4 + 8 = 15.
  // "past the image" would end at 0x1F00 + 0x200 = 0x2100, and 0x7FFF0000 is the address bound
  // itself, so even one byte there is too many.
  const struct {
    const char* name;
    ElfSection section;
    int expected;
  } cases[] = {
      {"code", {kProgbits, 6, 0x1000, 0x1000, 0x100, 0}, 15},
      {"not loaded", {kProgbits, 0, 0, 0x1000, 0x100, 0}, kSectionSane},
      {"empty", {kProgbits, 6, 0x1000, 0x1000, 0, 0}, kSectionSane},
      {"past the image", {kProgbits, 6, 0x1000, 0x1F00, 0x200, 0}, 0},
      {"address too high", {kProgbits, 6, 0x7FFF0000, 0x100, 1, 0}, 0},
      {"bss past the file",
       {kNobits, 3, 0x3000, 0x5000, 0x800, 0},
       kSectionSane | kSectionMapped},
      {"tbss", {kNobits, 0x403, 0x3000, 0x1800, 0x10, 0}, kSectionSane},
      {"bss at offset 0", {kNobits, 3, 0x3000, 0, 0x10, 0}, kSectionSane},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, ClassifySection(c.section, 0x2000));
  }
}

struct ElfFixture {
  const char* name;
  ExecutableType type;
  const char* type_name;
  size_t groups;
};

// The last column counts relocations, absolute references and then relative ones: 2 + 1 for Intel,
// 2 + 5 branch kinds for ARM32 and 2 + 3 for ARM64. Names end in a build digit that RoundTrips
// replaces.
constexpr ElfFixture kFixtures[] = {
    {"elf_x86_v1", kExeElfX86, "ELF x86", 3},
    {"elf_x64_v1", kExeElfX64, "ELF x64", 3},
    {"elf_arm32_v1", kExeElfArm32, "ELF ARM", 7},
    {"elf_arm32arm_v1", kExeElfArm32, "ELF ARM", 7},
    {"elf_arm64_v1", kExeElfArm64, "ELF ARM64", 5},
};

TEST(DisassemblerElfTest, RealImages) {
  for (const ElfFixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> image = test::ReadFixture(f.name);
    ASSERT_FALSE(image.empty());
    std::unique_ptr<Disassembler> d =
        MakeDisassemblerOfType(View(image), f.type);
    ASSERT_TRUE(d);
    EXPECT_EQ(f.type_name, d->GetExeTypeName());
    // Nothing may be cut from a real file, whose last counted table, segment or section reaches
    // its end.
    EXPECT_EQ(image.size(), d->image().size());
    // An image must parse as its own type alone; the ELF types differ in their machine number.
    for (ExecutableType other :
         {kExeElfX86, kExeElfX64, kExeElfArm32, kExeElfArm64, kExeWin32X64}) {
      if (other != f.type) {
        EXPECT_FALSE(MakeDisassemblerOfType(View(image), other)) << other;
      }
    }
    std::vector<ReferenceGroup> groups = d->GetReferenceGroups();
    ASSERT_EQ(f.groups, groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_EQ(i, groups[i].type_tag());
      // Groups from 2 on share pool 2. More than three groups means an ARM image, where each
      // branch kind has a mixer.
      EXPECT_EQ(i < 2 ? i : 2u, groups[i].pool_tag());
      EXPECT_EQ(f.groups > 3 && i >= 2, groups[i].has_mixer());
    }
    std::vector<Reference> relocs = ReadAll(d.get(), groups[0]);
    std::vector<Reference> abs32 = ReadAll(d.get(), groups[1]);
    EXPECT_GT(relocs.size(), 3u);
    EXPECT_GT(abs32.size(), 3u);
    // Absolute locations are derived from relocation targets, so there cannot be more of them.
    EXPECT_LE(abs32.size(), relocs.size());
    size_t rel32 = 0;
    for (size_t i = 2; i < groups.size(); ++i) {
      std::vector<Reference> refs = ReadAll(d.get(), groups[i]);
      for (const Reference& ref : refs)
        ASSERT_LE(ref.location + groups[i].width(), d->image().size());
      rel32 += refs.size();

      // Writing back what was read reproduces the image.
      std::vector<uint8_t> copy = image;
      std::unique_ptr<ReferenceWriter> writer =
          groups[i].MakeWriter(d.get(), test::MutableView(copy));
      for (const Reference& ref : refs)
        writer->WriteNext(ref);
      EXPECT_TRUE(copy == image) << "group " << i;
    }
    EXPECT_GT(rel32, 5u);
  }
}

// The ARM32 code section of a Thumb-2 build is scanned as Thumb-2 and one
// of an ARM build as ARM code, so each yields its own branch kinds.
TEST(DisassemblerElfTest, ArmBranchKindsFollowTheCodeMode) {
  const struct {
    const char* name;
    bool thumb;
  } cases[] = {{"elf_arm32_v1", true}, {"elf_arm32arm_v1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = test::ReadFixture(c.name);
    ASSERT_FALSE(image.empty());
    DisassemblerElfArm32 d;
    ASSERT_TRUE(d.Parse(View(image)));
    size_t thumb = 0;
    // Each kind is also the index of its list.
    for (ArmBranchKind kind :
         {kThumbBranch8, kThumbBranch11, kThumbBranch20, kThumbBranch24}) {
      thumb += d.rel32_locations(kind).size();
    }
    if (c.thumb) {
      EXPECT_GT(thumb, 0u);
      EXPECT_GT(d.rel32_locations(kThumbBranch24).size(), 0u);  // calls
    } else {
      EXPECT_EQ(0u, thumb);
      EXPECT_GT(d.rel32_locations(kArmBranch24).size(), 0u);
    }
  }
}

TEST(DisassemblerElfTest, TrailingBytesAreCut) {
  std::vector<uint8_t> image = test::ReadFixture("elf_x64_v1");
  ASSERT_FALSE(image.empty());
  size_t size = image.size();
  // The added bytes belong to no table, segment or section, so Parse shortens the image to its
  // original size.
  image.resize(size + 100, 0x55);
  std::unique_ptr<Disassembler> d =
      MakeDisassemblerOfType(View(image), kExeElfX64);
  ASSERT_TRUE(d);
  EXPECT_EQ(size, d->image().size());
}

TEST(DisassemblerElfTest, HeaderRules) {
  std::vector<uint8_t> image = test::ReadFixture("elf_x86_v1");
  ASSERT_FALSE(image.empty());
  auto put16 = [](std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    memcpy(&bytes[at], &value, 2);
  };
  // Each case changes one header field in a copy. The value 0x0102 at byte 5 is stored low byte
  // first, so the data byte becomes 2 and the version byte after it stays 1. With e_shnum 0 no
  // string table index can be below the count.
  const struct {
    const char* name;
    size_t at;
    uint16_t value;
  } cases[] = {
      {"e_shentsize 0", 46, 0},
      {"e_shnum 0", 48, 0},
      {"e_shstrndx past the table", 50, 0xFFFF},
      {"big-endian data", 5, 0x0102},
      {"relocatable file", 16, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = image;
    put16(damaged, c.at, c.value);
    EXPECT_FALSE(MakeDisassemblerOfType(View(damaged), kExeElfX86));
  }
  // Too short for a file header.
  std::vector<uint8_t> header(image.begin(), image.begin() + 51);
  // A class 1 header takes 52 bytes, one more than given here.
  EXPECT_FALSE(MakeDisassemblerOfType(View(header), kExeElfX86));
}

TEST(DisassemblerElfTest, ThumbDetection) {
  std::vector<uint8_t> image = test::ReadFixture("elf_arm32_v1");
  ASSERT_FALSE(image.empty());
  DisassemblerElfArm32 d;
  ASSERT_TRUE(d.Parse(View(image)));
  // Ten words at 0x100 of the image, some with condition 1110.
  auto fill = [&](int always) {
    // The writes show through the view that `d` keeps, so no second Parse is needed. The top four
    // bits are 1110 in 0xE1A00000 and 0100 in 0x46C04770.
    for (int i = 0; i < 10; ++i) {
      uint32_t word = i < always ? 0xE1A00000 : 0x46C04770;
      memcpy(&image[0x100 + 4 * i], &word, 4);
    }
  };
  ElfSection section{1, 6, 0x100, 0x100, 40, 0};
  {
    fill(4);
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(d.IsThumb2Section(section));  // 40 % is ARM code
    ASSERT_EQ(1u, log.lines.size());
    EXPECT_EQ("Section scan: 4 / 10 => 40.00%", log.lines[0].second);
  }
  fill(3);
  // The threshold is 0.4 * 10 = 4, and 3 lies below it.
  EXPECT_TRUE(d.IsThumb2Section(section));
  // An address of the form 4n+2 is Thumb-2 without a scan.
  section.addr = 0x102;
  base::test::ScopedLogCapture log;
  EXPECT_TRUE(d.IsThumb2Section(section));
  // The alignment test returns before the log statement is reached.
  EXPECT_TRUE(log.lines.empty());
}

// Patches of two builds of a program rebuild the new build byte for byte,
// with references corrected through the ELF disassembler of each
// architecture.
TEST(DisassemblerElfTest, RoundTrips) {
  test::PatchStats total;
  for (const ElfFixture& f : kFixtures) {
    // Drops the final digit: elf_x86_v1 gives elf_x86_v, to which 1 and 2 are appended, so each
    // pair is patched in both directions.
    std::string base_name(f.name, strlen(f.name) - 1);
    for (const char* order : {"12", "21"}) {
      SCOPED_TRACE(base_name + order);
      std::vector<uint8_t> old_image = test::ReadFixture(base_name + order[0]);
      std::vector<uint8_t> new_image = test::ReadFixture(base_name + order[1]);
      ASSERT_FALSE(old_image.empty());
      ASSERT_FALSE(new_image.empty());
      std::vector<test::ElementSpec> elements =
          test::MatchWholeFiles(View(old_image), View(new_image), f.type);
      ASSERT_EQ(f.type, elements[0].exe_type);
      test::PatchStats stats;
      std::vector<uint8_t> patch =
          test::WritePatch(View(old_image), View(new_image), elements, &stats);
      // Each pair has to correct references, whereas raw deltas and extra targets need only turn
      // up somewhere in the sum over all pairs.
      EXPECT_GT(stats.reference_deltas, 0u);
      total.raw_deltas += stats.raw_deltas;
      total.extra_targets += stats.extra_targets;
      std::optional<PatchReader> reader = PatchReader::Create(View(patch));
      ASSERT_TRUE(reader);
      std::vector<uint8_t> out(new_image.size());
      EXPECT_EQ(kApplyOk,
                ApplyBuffer(View(old_image), *reader, test::MutableView(out)));
      EXPECT_TRUE(out == new_image);
    }
  }
  EXPECT_GT(total.raw_deltas, 0u);
  EXPECT_GT(total.extra_targets, 0u);
}

}  // namespace
}  // namespace zucchini
