/*
 * Checks the ARM and AArch64 branch codecs first as pure functions on instruction words, then
 * through the reader, writer and mixer built on them. CheckTable pins known encodings in both
 * directions, the tests for each kind probe range limits and refused codes, and CheckIdentity
 * sweeps random displacements. The later tests share a fixture whose translator maps a 0x100-byte
 * image to RVA 0x8000. Since the mixer's warning allowance belongs to the whole process, the
 * fixture resets it before and after each of its tests.
 */
#include "components/zucchini/arm_utils.h"

#include <random>
#include <string>
#include <vector>

#include "base/test/scoped_log_capture.h"
#include "gtest/gtest.h"

namespace zucchini {
namespace {

// Encodings made with llvm-mc (-show-encoding); the displacement is the
// one llvm-mc was given, relative to the instruction's PC.
template <class Kind>
struct Encoding {
  // For the two-halfword Thumb-2 kinds, bits 31-16 hold the halfword that comes first in the
  // image.
  uint32_t code;
  arm_disp_t disp;
  // The value DispFromCode must return: 4 where the target stays word-aligned, 2 where it may fall
  // on any halfword.
  InstrAlignment align;
};

// Kind is named explicitly at each call, because a braced list gives the compiler nothing to
// deduce it from.
template <class Kind>
void CheckTable(const std::vector<Encoding<Kind>>& table) {
  for (const Encoding<Kind>& e : table) {
    // Adds the code in hex to any failure below, as the loop would otherwise not show which row
    // failed.
    SCOPED_TRACE(testing::Message() << std::hex << e.code);
    arm_disp_t disp = 0;
    EXPECT_EQ(e.align, Kind::DispFromCode(e.code, &disp));
    EXPECT_EQ(e.disp, disp);
    // Re-encoding the displacement into the code reproduces it.
    uint32_t code = e.code;
    // Encoding starts from the full code, so the opcode, condition and register bits around the
    // displacement have to survive as well.
    EXPECT_TRUE(Kind::CodeWithDisp(e.disp, &code));
    EXPECT_EQ(e.code, code);
  }
}

TEST(ArmBranchTest, ArmBranch24) {
  // The low 24 bits count words: 0x40 * 4 = 0x100. In BLX, bit 24 (H) adds a halfword, so 0x41
  // gives 0x104 + 2 = 0x106 and the alignment falls to 2.
  CheckTable<ArmBranch24>({
      {0xEA000040, 0x100, 4},  // b #0x100
      {0xEBFFFFFF, -4, 4},     // bl #-4
      {0xFB000041, 0x106, 2},  // blx #0x106 (H set)
  });
  arm_disp_t disp;
  EXPECT_EQ(0u, ArmBranch24::DispFromCode(0xE1A00000, &disp));  // mov
  // BLX reaches a target 2 modulo 4 with H = 1; B and BL cannot.
  uint32_t blx = 0xFA000000;
  // The ARM PC reads as the instruction address plus 8, so the displacement is 0x100A - 0x1008 =
  // 2, which only the H bit can express.
  ASSERT_TRUE(ArmBranch24::CodeWithTarget(0x1000, 0x100A, &blx));
  EXPECT_EQ(1u, (blx >> 24) & 1);
  rva_t target;
  ASSERT_TRUE(ArmBranch24::TargetFromCode(0x1000, blx, &target));
  EXPECT_EQ(0x100Au, target);
  uint32_t b = 0xEA000000;
  EXPECT_FALSE(ArmBranch24::CodeWithTarget(0x1000, 0x100A, &b));
  // A refused encoding must leave the caller's code word as it was.
  EXPECT_EQ(0xEA000000u, b);
  // An ARM instruction sits on a word boundary, so an instruction address of 0x1002 is refused
  // although the code itself decodes.
  EXPECT_FALSE(ArmBranch24::TargetFromCode(0x1002, 0xEA000000, &target));
  ASSERT_TRUE(ArmBranch24::TargetFromCode(0x1000, 0xEA000040, &target));
  EXPECT_EQ(0x1000u + 8 + 0x100, target);
  // Range: +-32 MiB.
  EXPECT_TRUE(ArmBranch24::CodeWithDisp((1 << 25) - 4, &b));
  // The signed 24-bit word count ends at 0x7FFFFF, or 0x1FFFFFC bytes, so the upper limit is one
  // word short of 1 << 25 while the lower limit is exactly -(1 << 25).
  EXPECT_FALSE(ArmBranch24::CodeWithDisp(1 << 25, &b));
  EXPECT_TRUE(ArmBranch24::CodeWithDisp(-(1 << 25), &b));
  EXPECT_FALSE(ArmBranch24::CodeWithDisp(2, &b));
}

TEST(ArmBranchTest, ThumbBranch8) {
  // The low byte counts halfwords: 0x10 * 2 = 0x20.
  CheckTable<ThumbBranch8>({{0xD010, 0x20, 2}});  // beq #0x20
  arm_disp_t disp;
  // Condition 1111 is the supervisor call; 1110 decodes.
  EXPECT_EQ(0u, ThumbBranch8::DispFromCode(0xDF10, &disp));
  EXPECT_EQ(2u, ThumbBranch8::DispFromCode(0xDE10, &disp));
  uint32_t code = 0xD000;
  // A signed 8-bit halfword count runs from -128 to 127, hence -256 to 254 bytes; 256 is too far
  // and 3 is odd.
  EXPECT_TRUE(ThumbBranch8::CodeWithDisp(-256, &code));
  EXPECT_TRUE(ThumbBranch8::CodeWithDisp(254, &code));
  EXPECT_FALSE(ThumbBranch8::CodeWithDisp(256, &code));
  EXPECT_FALSE(ThumbBranch8::CodeWithDisp(3, &code));
  rva_t target;
  ASSERT_TRUE(ThumbBranch8::TargetFromCode(0x2000, 0xD010, &target));
  // The Thumb PC reads as the instruction address plus 4, not plus 8 as in ARM code.
  EXPECT_EQ(0x2000u + 4 + 0x20, target);
  EXPECT_FALSE(ThumbBranch8::TargetFromCode(0x2001, 0xD010, &target));
}

TEST(ArmBranchTest, ThumbBranch11) {
  // The 11-bit field 0x400 has only its sign bit set: -0x400 halfwords is -0x800 bytes, the lowest
  // displacement of this kind.
  CheckTable<ThumbBranch11>({{0xE400, -0x800, 2}});  // b #-0x800
  uint32_t code = 0xE000;
  EXPECT_TRUE(ThumbBranch11::CodeWithDisp(2046, &code));
  EXPECT_FALSE(ThumbBranch11::CodeWithDisp(2048, &code));
  // The same limits seen through targets: after the PC offset of 4 is removed, the displacements
  // are 2048, one step too far, and -2048, the lowest that fits.
  EXPECT_FALSE(ThumbBranch11::CodeWithTarget(0x1000, 0x1000 + 4 + 2048, &code));
  EXPECT_TRUE(ThumbBranch11::CodeWithTarget(0x1000, 0x1000 + 4 - 2048, &code));
}

TEST(ArmBranchTest, ThumbBranch20) {
  // The low six bits of the first halfword are displacement bits 17-12, so the 1 in 0xF001 stands
  // for 0x1000.
  CheckTable<ThumbBranch20>({{0xF0018000, 0x1000, 2}});  // beq.w #0x1000
  arm_disp_t disp;
  // Condition 1111 (bits 25-22) is refused; 1110 decodes.
  EXPECT_EQ(0u, ThumbBranch20::DispFromCode(0xF3C08000, &disp));
  EXPECT_EQ(2u, ThumbBranch20::DispFromCode(0xF3808000, &disp));
  uint32_t code = 0xF0008000;
  EXPECT_TRUE(ThumbBranch20::CodeWithDisp(-(1 << 20), &code));
  EXPECT_TRUE(ThumbBranch20::CodeWithDisp((1 << 20) - 2, &code));
  EXPECT_FALSE(ThumbBranch20::CodeWithDisp(1 << 20, &code));
}

TEST(ArmBranchTest, ThumbBranch24) {
  // The J1 and J2 bits are stored relative to the sign bit S. In 0xF400D000, S = 1 and both J bits
  // are 0, so the two bits below the sign decode to 0 and the result is the minimum, -0x1000000.
  // In 0xF000EA00, S = 0 and both J bits are 1, which also decodes to 0 and leaves 0x400.
  CheckTable<ThumbBranch24>({
      {0xF400D000, -0x1000000, 2},  // bl #-0x1000000
      {0xF000EA00, 0x400, 4},       // blx #0x400
  });
  // A BLX at 4n and one at 4n+2 share the base 4n+4.
  for (rva_t rva : {0x1000u, 0x1002u}) {
    uint32_t blx = 0xF000E800;
    // From 0x1002 the PC is 0x1006, which BLX rounds down to 0x1004; from 0x1000 it is 0x1004
    // already. Both give 0x1404 - 0x1004 = 0x400.
    ASSERT_TRUE(ThumbBranch24::CodeWithTarget(rva, 0x1404, &blx));
    arm_disp_t disp;
    ASSERT_EQ(4u, ThumbBranch24::DispFromCode(blx, &disp));
    EXPECT_EQ(0x400, disp);
    rva_t target;
    ASSERT_TRUE(ThumbBranch24::TargetFromCode(rva, blx, &target));
    EXPECT_EQ(0x1404u, target);
  }
  uint32_t blx = 0xF000E800;
  // BLX switches to ARM code, whose instructions are word-aligned, so a displacement of 0x402 is
  // refused though BL could hold it.
  EXPECT_FALSE(ThumbBranch24::CodeWithTarget(0x1000, 0x1406, &blx));
  EXPECT_FALSE(ThumbBranch24::CodeWithDisp(0x402, &blx));
  uint32_t bl = 0xF000F800;
  EXPECT_TRUE(ThumbBranch24::CodeWithDisp((1 << 24) - 2, &bl));
  EXPECT_FALSE(ThumbBranch24::CodeWithDisp(1 << 24, &bl));
}

TEST(ArmBranchTest, A64Branches) {
  // The field starts at bit 5 and counts words: here it is 0x1FFF, and 0x1FFF * 4 = 0x7FFC. The
  // bits around it carry the tested bit number and the register.
  CheckTable<A64Branch14>({{0x361BFFE1, 0x7FFC, 4}});      // tbz x1, #3
  CheckTable<A64Branch19>({{0x54800001, -0x100000, 4},     // b.ne
                           {0x34000202, 0x40, 4}});        // cbz w2
  CheckTable<A64Branch26>({{0x15FFFFFF, 0x7FFFFFC, 4},     // b
                           {0x96000000, -0x8000000, 4}});  // bl
  arm_disp_t disp;
  // A B.cond with bit 4 set is not a branch of this kind.
  EXPECT_EQ(0u, A64Branch19::DispFromCode(0x54000011, &disp));
  uint32_t tbz = 0x36000000;
  // AArch64 displacements count from the instruction itself, with no PC offset. The signed 14-bit
  // word count therefore reaches from -32768 to 32764 bytes.
  EXPECT_TRUE(A64Branch14::CodeWithTarget(0x10000, 0x10000 + 32764, &tbz));
  EXPECT_FALSE(A64Branch14::CodeWithTarget(0x10000, 0x10000 + 32768, &tbz));
  EXPECT_TRUE(A64Branch14::CodeWithTarget(0x10000, 0x10000 - 32768, &tbz));
  EXPECT_FALSE(A64Branch14::CodeWithTarget(0x10000, 0x10000 - 32772, &tbz));
  uint32_t b = 0x14000000;
  EXPECT_TRUE(A64Branch26::CodeWithDisp((1 << 27) - 4, &b));
  EXPECT_FALSE(A64Branch26::CodeWithDisp(1 << 27, &b));
  EXPECT_TRUE(A64Branch26::CodeWithDisp(-(1 << 27), &b));
  EXPECT_FALSE(A64Branch26::CodeWithTarget(0x1002, 0x2000, &b));
  rva_t target;
  ASSERT_TRUE(A64Branch26::TargetFromCode(0x1000, 0x96000000, &target));
  // The subtraction is unsigned and wraps below zero to 0xF8001000; decoding still succeeds with
  // that target.
  EXPECT_EQ(0x1000u - 0x8000000u, target);
}

// decode(encode(x)) = x over random displacements in each kind's range.
template <class Kind>
void CheckIdentity(uint32_t base_code, int disp_bits, int granule) {
  // A fixed seed makes a failing displacement come back on the next run.
  std::mt19937 rng(171 + Kind::kind);
  for (int i = 0; i < 2000; ++i) {
    int64_t span = int64_t{1} << disp_bits;
    // With 9 bits and granule 2, the span is 512, the raw value lies in -256 to 255, and clearing
    // bit 0 gives even values from -256 to 254. The mask rounds downwards, so it cannot leave the
    // range, but it needs a granule that is a power of two.
    arm_disp_t disp = static_cast<arm_disp_t>(
        (static_cast<int64_t>(rng() % span) - span / 2) &
        ~int64_t{granule - 1});
    uint32_t code = base_code;
    ASSERT_TRUE(Kind::CodeWithDisp(disp, &code)) << disp;
    arm_disp_t back;
    ASSERT_NE(0u, Kind::DispFromCode(code, &back));
    ASSERT_EQ(disp, back);
    ASSERT_EQ(base_code & 0xF0000000, code & 0xF0000000);
  }
}

// The bit count is the field width plus the implied low zero bits, such as 24 + 2 = 26 for
// ArmBranch24. BLX differs from its siblings in granule: 2 in ARM code because of H, 4 in Thumb
// code.
TEST(ArmBranchTest, EncodeDecodeIdentity) {
  CheckIdentity<ArmBranch24>(0xEA000000, 26, 4);
  CheckIdentity<ArmBranch24>(0xFA000000, 26, 2);
  CheckIdentity<ThumbBranch8>(0xD100, 9, 2);
  CheckIdentity<ThumbBranch11>(0xE000, 12, 2);
  CheckIdentity<ThumbBranch20>(0xF0408000, 21, 2);
  CheckIdentity<ThumbBranch24>(0xF000F800, 25, 2);
  CheckIdentity<ThumbBranch24>(0xF000E800, 25, 4);
  CheckIdentity<A64Branch14>(0x36000000, 16, 4);
  CheckIdentity<A64Branch19>(0x54000000, 21, 4);
  CheckIdentity<A64Branch26>(0x94000000, 28, 4);
}

class ArmReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Offset 0x10 thus becomes RVA 0x8010; the tests below write references as offsets but encode
    // with RVAs.
    ASSERT_EQ(AddressTranslator::kTranslatorOk,
              translator_.Initialize({{0, 0x100, 0x8000, 0x100}}));
    ResetByteMixFailureLogForTesting();
  }
  void TearDown() override { ResetByteMixFailureLogForTesting(); }
  AddressTranslator translator_;
};

TEST_F(ArmReferenceTest, ReaderWriterRoundTrip) {
  std::vector<uint8_t> image(0x100, 0);
  // bl at 0x10 (Thumb-2, first halfword first) to 0x8000 + 0x80.
  uint32_t code = 0xF000F800;
  // The stored displacement is 0x8080 - (0x8010 + 4) = 0x6C.
  ASSERT_TRUE(ThumbBranch24::CodeWithTarget(0x8010, 0x8080, &code));
  ASSERT_TRUE(StoreArmCode<ThumbBranch24>(
      MutableByteView(image.data(), image.size()), 0x10, code));
  EXPECT_EQ(code >> 16, ByteView(image.data(), 0x100).read<uint16_t>(0x10));
  std::vector<offset_t> locations = {0x10, 0x20};  // 0x20 holds no branch
  ArmRel32Reader<ThumbBranch24> reader(
      translator_, ByteView(image.data(), image.size()), locations, 0, 0x100);
  // The reader reports the target as an offset, so RVA 0x8080 comes back as 0x80.
  EXPECT_EQ((Reference{0x10, 0x80}), reader.ReadNext());
  EXPECT_EQ(std::nullopt, reader.ReadNext());
  // An exhausted reader must keep returning nothing.
  EXPECT_EQ(std::nullopt, reader.ReadNext());

  std::vector<uint8_t> copy = image;
  ArmRel32Writer<ThumbBranch24> writer(
      MutableByteView(copy.data(), copy.size()), translator_);
  // Writing the target that is already there must reproduce the same bytes.
  writer.WriteNext({0x10, 0x80});
  EXPECT_EQ(image, copy);
  writer.WriteNext({0x10, 0xF0});
  ArmRel32Reader<ThumbBranch24> again(
      translator_, ByteView(copy.data(), copy.size()), locations, 0, 0x100);
  EXPECT_EQ((Reference{0x10, 0xF0}), again.ReadNext());

  // An odd target cannot be encoded: the image stays and the error names
  // the location, the code and the target RVA.
  base::test::ScopedLogCapture log;
  std::vector<uint8_t> before = copy;
  writer.WriteNext({0x10, 0xF1});
  EXPECT_EQ(before, copy);
  ASSERT_EQ(1u, log.lines.size());
  uint32_t current;
  // The error message prints the code found in the image, so the expected text is built from a
  // fresh read.
  FetchArmCode<ThumbBranch24>(ByteView(copy.data(), copy.size()), 0x10,
                              &current);
  char expected[64];
  snprintf(expected, sizeof(expected),
           "Write error: 00000010: %08X <= 000080F1.", current);
  EXPECT_EQ(expected, log.lines[0].second);

  base::test::ScopedLogCapture half_log;
  std::vector<uint8_t> halfs(0x100, 0);
  halfs[0x30] = 0x10;
  halfs[0x31] = 0xD0;  // beq
  ArmRel32Writer<ThumbBranch8> half_writer(
      MutableByteView(halfs.data(), halfs.size()), translator_);
  // A halfword code is logged with four hex digits instead of eight.
  half_writer.WriteNext({0x30, 0xF1});  // an odd target
  ASSERT_EQ(1u, half_log.lines.size());
  EXPECT_EQ("Write error: 00000030: D010 <= 000080F1.",
            half_log.lines[0].second);
}

TEST_F(ArmReferenceTest, MixerAndRateLimitedWarning) {
  std::vector<uint8_t> first = {0x40, 0x00, 0x00, 0xEA};   // b #0x100
  std::vector<uint8_t> second = {0x10, 0x00, 0x00, 0xEB};  // bl #0x40
  ArmRel32Mixer<ArmBranch24> mixer(ByteView(first.data(), 4),
                                   ByteView(second.data(), 4));
  ByteView mixed = mixer.Mix(0, 0);
  ASSERT_EQ(4u, mixed.size());
  // The opcode byte 0xEB comes from the second image and the word count 0x40 from the first.
  EXPECT_EQ(0xEB000040u, mixed.read<uint32_t>(0));  // bl with b's offset

  std::vector<uint8_t> data = {0, 0, 0xA0, 0xE1};  // mov: not a branch
  ArmRel32Mixer<ArmBranch24> failing(ByteView(data.data(), 4),
                                     ByteView(second.data(), 4));
  base::test::ScopedLogCapture log;
  // Twelve failures cover all three phases: ten warnings, one notice at the eleventh and silence
  // at the twelfth, hence 11 lines. Every call still returns the second image's instruction.
  for (int i = 0; i < 12; ++i) {
    ByteView out = failing.Mix(0, 0);
    EXPECT_EQ(0xEB000010u, out.read<uint32_t>(0));
  }
  ASSERT_EQ(11u, log.lines.size());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(logging::LOGGING_WARNING, log.lines[i].first);
    // The message carries its own end of line.
    EXPECT_EQ("Reference byte mix failed with type = 0.\n",
              log.lines[i].second);
  }
  EXPECT_EQ("(Additional output suppressed)", log.lines[10].second);
}

}  // namespace
}  // namespace zucchini
