/*
 * Decodes and re-encodes relative branches of ARM, Thumb and AArch64 code, and uses this to read,
 * write and mix references in an image. Each instruction kind offers the same four functions: two
 * take a displacement out of the code and put one in, two do the same for a target RVA. The
 * reader, writer and mixer templates reach them through their Traits parameter, and the reader and
 * writer translate offsets with the cached converters. Encoders start from existing code and
 * change its displacement bits; on failure they return false and leave the code as it was.
 */
#include "components/zucchini/arm_utils.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "base/logging.h"

namespace zucchini {

namespace {

// Shifts the field's sign bit up to bit 31, then back down with sign fill. With 9 bits, 0x1FE
// becomes -2. bits must be from 1 to 32.
arm_disp_t SignExtend(uint32_t value, int bits) {
  return static_cast<arm_disp_t>(value << (32 - bits)) >> (32 - bits);
}

uint32_t Bit(uint32_t code, int bit) {
  return (code >> bit) & 1;
}

// Two's-complement range, for example -256 to 255 for 9 bits. The 64-bit argument lets callers
// test an RVA difference before narrowing it to arm_disp_t.
bool InRange(int64_t value, int bits) {
  return value >= -(int64_t{1} << (bits - 1)) &&
         value <= (int64_t{1} << (bits - 1)) - 1;
}

// The buffer holds eight digits and the terminator, so digits must not exceed 8.
std::string Hex(uint32_t value, int digits) {
  char text[9];
  snprintf(text, sizeof(text), "%0*X", digits, value);
  return text;
}

// One count shared by the mixers of all instruction kinds.
int g_byte_mix_warnings_left = 10;

}  // namespace

// B, BL (condition not 1111) and BLX immediate (condition 1111), ARM state.
InstrAlignment ArmBranch24::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // The result is the alignment a target needs, and 0 means the code is not of this kind; the
  // other decoders follow the same rule. Only bits 25 to 27 are tested here, so B and BL both pass
  // with any condition.
  if ((code & 0x0E000000) != 0x0A000000)
    return 0;
  // BLX switches to Thumb code, where a target needs only 2-byte alignment. Bit 24 therefore holds
  // displacement bit 1 instead of the link flag.
  if ((code >> 28) == 0xF) {
    *disp = SignExtend(((code & 0x00FFFFFF) << 2) | (Bit(code, 24) << 1), 26);
    return 2;
  }
  *disp = SignExtend((code & 0x00FFFFFF) << 2, 26);
  return 4;
}

bool ArmBranch24::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  // Decoding first makes sure that a word of another kind is never altered.
  if (!DispFromCode(*code, &unused) || !InRange(disp, 26))
    return false;
  uint32_t d = static_cast<uint32_t>(disp);
  // BLX can store any even displacement: 6 sets bit 24 and puts 1 in the low 24 bits. B and BL
  // have no place for bit 1, so they need a multiple of 4.
  if ((*code >> 28) == 0xF) {
    if (d & 1)
      return false;
    *code = (*code & 0xFE000000) | (Bit(d, 1) << 24) | ((d >> 2) & 0x00FFFFFF);
  } else {
    if (d & 3)
      return false;
    *code = (*code & 0xFF000000) | ((d >> 2) & 0x00FFFFFF);
  }
  return true;
}

bool ArmBranch24::TargetFromCode(rva_t instr_rva,
                                 uint32_t code,
                                 rva_t* target) {
  arm_disp_t disp;
  InstrAlignment align = DispFromCode(code, &disp);
  // In ARM state the PC reads as the instruction's address plus 8, so 0xEA000000 at RVA 0x1000
  // targets 0x1008.
  if (!align || instr_rva % 4)
    return false;
  *target = (instr_rva + 8 + static_cast<uint32_t>(disp)) & ~(align - 1);
  return true;
}

bool ArmBranch24::CodeWithTarget(rva_t instr_rva,
                                 rva_t target,
                                 uint32_t* code) {
  arm_disp_t unused;
  if (instr_rva % 4 || !DispFromCode(*code, &unused))
    return false;
  // Must match the alignment DispFromCode returns for the same code.
  uint32_t align = (*code >> 28) == 0xF ? 2 : 4;
  if (target % align)
    return false;
  // Computed in 64 bits because the difference of two RVAs may not fit in 32. The 32-bit check
  // makes the cast exact; CodeWithDisp then applies the narrower range of the instruction.
  int64_t disp = int64_t{target} - (int64_t{instr_rva} + 8);
  return InRange(disp, 32) && CodeWithDisp(static_cast<arm_disp_t>(disp), code);
}

namespace {

// The 16-bit Thumb kinds share their target rules: PC is the RVA plus 4.
template <class Kind>
bool ThumbTargetFromCode(rva_t instr_rva, uint32_t code, rva_t* target) {
  arm_disp_t disp;
  // Thumb instructions start at even addresses, so an odd RVA can't be one.
  if (!Kind::DispFromCode(code, &disp) || instr_rva % 2)
    return false;
  *target = instr_rva + 4 + static_cast<uint32_t>(disp);
  return true;
}

template <class Kind, int kDispBits>
bool ThumbCodeWithTarget(rva_t instr_rva, rva_t target, uint32_t* code) {
  if (instr_rva % 2 || target % 2)
    return false;
  // kDispBits is the displacement width including the implied zero bit. With 9 bits, an
  // instruction at 0x1000 reaches from 0x0F04 to 0x1102.
  int64_t disp = int64_t{target} - (int64_t{instr_rva} + 4);
  return InRange(disp, kDispBits) &&
         Kind::CodeWithDisp(static_cast<arm_disp_t>(disp), code);
}

}  // namespace

// 1101 cond imm8: 16-bit conditional B.
InstrAlignment ThumbBranch8::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // Condition 1111 in this pattern is SVC, not a branch. The 8 stored bits and an implied zero
  // make a signed 9-bit value: 0xD0FE decodes to -4, a branch to itself.
  if ((code & 0xF000) != 0xD000 || (code & 0x0F00) == 0x0F00)
    return 0;
  *disp = SignExtend((code & 0xFF) << 1, 9);
  return 2;
}

bool ThumbBranch8::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  // Bit 0 is not stored, so an odd displacement would be lost silently if it weren't refused.
  if (!DispFromCode(*code, &unused) || (disp & 1) || !InRange(disp, 9))
    return false;
  *code = (*code & 0xFF00) | ((static_cast<uint32_t>(disp) >> 1) & 0xFF);
  return true;
}

bool ThumbBranch8::TargetFromCode(rva_t instr_rva,
                                  uint32_t code,
                                  rva_t* target) {
  return ThumbTargetFromCode<ThumbBranch8>(instr_rva, code, target);
}

bool ThumbBranch8::CodeWithTarget(rva_t instr_rva,
                                  rva_t target,
                                  uint32_t* code) {
  return ThumbCodeWithTarget<ThumbBranch8, 9>(instr_rva, target, code);
}

// 11100 imm11: 16-bit unconditional B.
InstrAlignment ThumbBranch11::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // The five fixed bits leave 11 for the displacement, which spans -2048 to 2046.
  if ((code & 0xF800) != 0xE000)
    return 0;
  *disp = SignExtend((code & 0x7FF) << 1, 12);
  return 2;
}

bool ThumbBranch11::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  if (!DispFromCode(*code, &unused) || (disp & 1) || !InRange(disp, 12))
    return false;
  *code = 0xE000 | ((static_cast<uint32_t>(disp) >> 1) & 0x7FF);
  return true;
}

bool ThumbBranch11::TargetFromCode(rva_t instr_rva,
                                   uint32_t code,
                                   rva_t* target) {
  return ThumbTargetFromCode<ThumbBranch11>(instr_rva, code, target);
}

bool ThumbBranch11::CodeWithTarget(rva_t instr_rva,
                                   rva_t target,
                                   uint32_t* code) {
  return ThumbCodeWithTarget<ThumbBranch11, 12>(instr_rva, target, code);
}

// 11110 S cond imm6 : 1 0 J1 0 J2 imm11, 32-bit conditional B.W.
InstrAlignment ThumbBranch20::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // Bits 12 and 14 must be clear. ThumbBranch24 requires at least one of them set, so no code
  // matches both kinds.
  if ((code & 0xF800D000) != 0xF0008000 || ((code >> 22) & 0xF) == 0xF)
    return 0;
  // J2 (bit 11) gives displacement bit 19 and J1 (bit 13) gives bit 18, the reverse of their order
  // in the code. They are used as they stand, unlike in ThumbBranch24, where they are combined
  // with S.
  uint32_t raw = (Bit(code, 26) << 20) | (Bit(code, 11) << 19) |
                 (Bit(code, 13) << 18) | (((code >> 16) & 0x3F) << 12) |
                 ((code & 0x7FF) << 1);
  *disp = SignExtend(raw, 21);
  return 2;
}

bool ThumbBranch20::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  if (!DispFromCode(*code, &unused) || (disp & 1) || !InRange(disp, 21))
    return false;
  uint32_t d = static_cast<uint32_t>(disp);
  // Lists each bit that holds part of the displacement. Clearing only these keeps the condition in
  // bits 22 to 25.
  constexpr uint32_t kFields =
      (1u << 26) | (0x3Fu << 16) | (1u << 13) | (1u << 11) | 0x7FFu;
  *code = (*code & ~kFields) | (Bit(d, 20) << 26) | (Bit(d, 19) << 11) |
          (Bit(d, 18) << 13) | (((d >> 12) & 0x3F) << 16) | ((d >> 1) & 0x7FF);
  return true;
}

bool ThumbBranch20::TargetFromCode(rva_t instr_rva,
                                   uint32_t code,
                                   rva_t* target) {
  arm_disp_t disp;
  if (!DispFromCode(code, &disp) || instr_rva % 2)
    return false;
  *target = (instr_rva + 4 + static_cast<uint32_t>(disp)) & ~1u;
  return true;
}

bool ThumbBranch20::CodeWithTarget(rva_t instr_rva,
                                   rva_t target,
                                   uint32_t* code) {
  if (instr_rva % 2 || target % 2)
    return false;
  // This check only protects the cast. CodeWithDisp enforces the 21-bit range, about 1 MB each
  // way.
  int64_t disp = int64_t{target} - (int64_t{instr_rva} + 4);
  return InRange(disp, 32) && CodeWithDisp(static_cast<arm_disp_t>(disp), code);
}

// 11110 S imm10 : 1 J1 x J2 imm11: B.W (x = 1 ... bit 12 set), BL, BLX.
InstrAlignment ThumbBranch24::DispFromCode(uint32_t code, arm_disp_t* disp) {
  if ((code & 0xF8000000) != 0xF0000000)
    return 0;
  InstrAlignment align;
  // For BLX, bit 0 of the code must be clear. It would be displacement bit 1, so a BLX
  // displacement is always a multiple of 4.
  if ((code & 0x9000) == 0x9000)
    align = 2;  // B.W or BL
  else if ((code & 0xD001) == 0xC000)
    align = 4;  // BLX
  else
    return 0;
  uint32_t s = Bit(code, 26);
  // J1 and J2 hold the upper displacement bits inverted and combined with the sign, so short
  // branches in either direction have both set. In 0xF000F800, S is 0 and J1 and J2 are 1, which
  // gives i1 = i2 = 0 and displacement 0.
  uint32_t i1 = (~(Bit(code, 13) ^ s)) & 1;
  uint32_t i2 = (~(Bit(code, 11) ^ s)) & 1;
  uint32_t raw = (s << 24) | (i1 << 23) | (i2 << 22) |
                 (((code >> 16) & 0x3FF) << 12) | ((code & 0x7FF) << 1);
  *disp = SignExtend(raw, 25);
  return align;
}

bool ThumbBranch24::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  if (disp & 1)
    return false;
  InstrAlignment align = DispFromCode(*code, &unused);
  if (!align || !InRange(disp, 25))
    return false;
  // BLX can't hold displacement bit 1: a value of 6 fits B.W and BL but is refused here.
  if (align == 4 && (disp & 3))
    return false;
  uint32_t d = static_cast<uint32_t>(disp);
  uint32_t s = Bit(d, 24);
  // The decoding formula is its own inverse for a fixed S, so the same expression turns i1 and i2
  // back into J1 and J2. The bits kept below, 0xF800D000, are the ones that tell B.W, BL and BLX
  // apart, so the instruction type survives.
  uint32_t j1 = (~(Bit(d, 23) ^ s)) & 1;
  uint32_t j2 = (~(Bit(d, 22) ^ s)) & 1;
  *code = (*code & 0xF800D000) | (s << 26) | (((d >> 12) & 0x3FF) << 16) |
          (j1 << 13) | (j2 << 11) | ((d >> 1) & 0x7FF);
  return true;
}

bool ThumbBranch24::TargetFromCode(rva_t instr_rva,
                                   uint32_t code,
                                   rva_t* target) {
  arm_disp_t disp;
  // For BLX the PC is rounded down to a multiple of 4. Rounding the sum gives the same result
  // because the displacement is itself a multiple of 4: at RVA 0x1002 with displacement 0, 0x1006
  // becomes 0x1004.
  InstrAlignment align = DispFromCode(code, &disp);
  if (!align || instr_rva % 2)
    return false;
  *target = (instr_rva + 4 + static_cast<uint32_t>(disp)) & ~(align - 1);
  return true;
}

bool ThumbBranch24::CodeWithTarget(rva_t instr_rva,
                                   rva_t target,
                                   uint32_t* code) {
  arm_disp_t unused;
  if (instr_rva % 2)
    return false;
  InstrAlignment align = DispFromCode(*code, &unused);
  if (!align || target % align)
    return false;
  // Rounds the base the way TargetFromCode does, so the two stay inverse. A BLX at 0x1002 has base
  // 0x1004, and target 0x1010 needs displacement 0xC.
  int64_t base = (int64_t{instr_rva} + 4) & ~int64_t{align - 1};
  int64_t disp = int64_t{target} - base;
  return InRange(disp, 32) && CodeWithDisp(static_cast<arm_disp_t>(disp), code);
}

namespace {

// The AArch64 kinds share their target rules: PC is the instruction's RVA.
template <class Kind>
bool A64TargetFromCode(rva_t instr_rva, uint32_t code, rva_t* target) {
  arm_disp_t disp;
  // AArch64 instructions are 4 bytes long and 4-byte aligned, and the displacement counts from the
  // instruction itself, with no PC offset to add.
  if (!Kind::DispFromCode(code, &disp) || instr_rva % 4)
    return false;
  *target = instr_rva + static_cast<uint32_t>(disp);
  return true;
}

template <class Kind>
bool A64CodeWithTarget(rva_t instr_rva, rva_t target, uint32_t* code) {
  if (instr_rva % 4 || target % 4)
    return false;
  // Widened to 64 bits for the same reason as in the ARM and Thumb versions; the kind's own
  // CodeWithDisp checks the real range.
  int64_t disp = int64_t{target} - int64_t{instr_rva};
  return InRange(disp, 32) &&
         Kind::CodeWithDisp(static_cast<arm_disp_t>(disp), code);
}

// Replaces the `bits`-bit immediate at `shift` holding disp >> 2.
bool A64CodeWithDisp(arm_disp_t disp,
                     int disp_bits,
                     int shift,
                     uint32_t* code) {
  // Callers check that the code is of their kind, as this helper knows only the field's place and
  // width.
  if ((disp & 3) || !InRange(disp, disp_bits))
    return false;
  // The two low zero bits aren't stored, so the field is disp_bits - 2 wide. For 16 bits at shift
  // 5 the mask covers bits 5 to 18.
  uint32_t mask = ((1u << (disp_bits - 2)) - 1) << shift;
  *code =
      (*code & ~mask) | (((static_cast<uint32_t>(disp) >> 2) << shift) & mask);
  return true;
}

}  // namespace

// TBZ, TBNZ.
InstrAlignment A64Branch14::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // Bits 24 and 31 are left out of the test: bit 24 selects TBZ or TBNZ, and bit 31 belongs to the
  // number of the tested register bit.
  if ((code & 0x7E000000) != 0x36000000)
    return 0;
  *disp = SignExtend(((code >> 5) & 0x3FFF) << 2, 16);
  return 4;
}

bool A64Branch14::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  if ((disp & 3) || !InRange(disp, 16) || !DispFromCode(*code, &unused))
    return false;
  return A64CodeWithDisp(disp, 16, 5, code);
}

bool A64Branch14::TargetFromCode(rva_t instr_rva,
                                 uint32_t code,
                                 rva_t* target) {
  return A64TargetFromCode<A64Branch14>(instr_rva, code, target);
}

bool A64Branch14::CodeWithTarget(rva_t instr_rva,
                                 rva_t target,
                                 uint32_t* code) {
  return A64CodeWithTarget<A64Branch14>(instr_rva, target, code);
}

// B.cond (bit 4 clear), CBZ, CBNZ.
InstrAlignment A64Branch19::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // The first pattern is B.cond. The second ignores bit 24, which selects CBZ or CBNZ, and bit 31,
  // the register size.
  if ((code & 0xFF000010) != 0x54000000 && (code & 0x7E000000) != 0x34000000)
    return 0;
  *disp = SignExtend(((code >> 5) & 0x7FFFF) << 2, 21);
  return 4;
}

bool A64Branch19::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  if ((disp & 3) || !InRange(disp, 21) || !DispFromCode(*code, &unused))
    return false;
  return A64CodeWithDisp(disp, 21, 5, code);
}

bool A64Branch19::TargetFromCode(rva_t instr_rva,
                                 uint32_t code,
                                 rva_t* target) {
  return A64TargetFromCode<A64Branch19>(instr_rva, code, target);
}

bool A64Branch19::CodeWithTarget(rva_t instr_rva,
                                 rva_t target,
                                 uint32_t* code) {
  return A64CodeWithTarget<A64Branch19>(instr_rva, target, code);
}

// B, BL.
InstrAlignment A64Branch26::DispFromCode(uint32_t code, arm_disp_t* disp) {
  // Bit 31 separates BL from B and is ignored, so both decode alike. The 26 stored bits reach
  // about 128 MB each way.
  if ((code & 0x7C000000) != 0x14000000)
    return 0;
  *disp = SignExtend((code & 0x03FFFFFF) << 2, 28);
  return 4;
}

bool A64Branch26::CodeWithDisp(arm_disp_t disp, uint32_t* code) {
  arm_disp_t unused;
  if ((disp & 3) || !InRange(disp, 28) || !DispFromCode(*code, &unused))
    return false;
  return A64CodeWithDisp(disp, 28, 0, code);
}

bool A64Branch26::TargetFromCode(rva_t instr_rva,
                                 uint32_t code,
                                 rva_t* target) {
  return A64TargetFromCode<A64Branch26>(instr_rva, code, target);
}

bool A64Branch26::CodeWithTarget(rva_t instr_rva,
                                 rva_t target,
                                 uint32_t* code) {
  return A64CodeWithTarget<A64Branch26>(instr_rva, target, code);
}

template <class Traits>
bool FetchArmCode(ByteView image, offset_t offset, uint32_t* code) {
  // The whole instruction has to fit, so one cut off by the end of the image is refused.
  if (!image.covers(offset, Traits::code_size))
    return false;
  // A 32-bit Thumb instruction is stored as two halfwords with the leading one first. It becomes
  // the upper half, so halfwords 0xF000 and 0xF800 give 0xF000F800, the layout the Thumb decoders
  // expect.
  if constexpr (Traits::form == ArmCodeForm::kWord) {
    *code = image.read<uint32_t>(offset);
  } else if constexpr (Traits::form == ArmCodeForm::kHalf) {
    *code = image.read<uint16_t>(offset);
  } else {
    *code = (uint32_t{image.read<uint16_t>(offset)} << 16) |
            image.read<uint16_t>(offset + 2);
  }
  return true;
}

template <class Traits>
bool StoreArmCode(MutableByteView image, offset_t offset, uint32_t code) {
  if (!image.covers(offset, Traits::code_size))
    return false;
  // Mirrors FetchArmCode; the halfword order must stay the same in both, or a fetched code would
  // be stored with its halves swapped.
  if constexpr (Traits::form == ArmCodeForm::kWord) {
    image.write<uint32_t>(offset, code);
  } else if constexpr (Traits::form == ArmCodeForm::kHalf) {
    image.write<uint16_t>(offset, static_cast<uint16_t>(code));
  } else {
    image.write<uint16_t>(offset, static_cast<uint16_t>(code >> 16));
    image.write<uint16_t>(offset + 2, static_cast<uint16_t>(code));
  }
  return true;
}

void LogByteMixFailure(int type) {
  if (g_byte_mix_warnings_left <= 0)
    return;
  LOG(WARNING) << "Reference byte mix failed with type = " << type << "."
               << "\n";
  // The tenth warning is followed by this notice, and later failures print nothing.
  if (--g_byte_mix_warnings_left == 0)
    LOG(WARNING) << "(Additional output suppressed)";
}

void ResetByteMixFailureLogForTesting() {
  g_byte_mix_warnings_left = 10;
}

// locations must be sorted for the search, which skips entries below lo. The reader keeps
// iterators into the vector, so it must outlive the reader and stay unmodified.
template <class Traits>
ArmRel32Reader<Traits>::ArmRel32Reader(const AddressTranslator& translator,
                                       ByteView image,
                                       const std::vector<offset_t>& locations,
                                       offset_t lo,
                                       offset_t hi)
    : image_(image),
      offset_to_rva_(translator),
      rva_to_offset_(translator),
      cur_(std::lower_bound(locations.begin(), locations.end(), lo)),
      end_(locations.end()),
      hi_(hi) {}

template <class Traits>
ArmRel32Reader<Traits>::~ArmRel32Reader() = default;

template <class Traits>
std::optional<Reference> ArmRel32Reader<Traits>::ReadNext() {
  while (cur_ != end_ && *cur_ < hi_) {
    // Advances before the checks, so each continue below moves on to the next location.
    offset_t location = *cur_++;
    uint32_t code;
    if (!FetchArmCode<Traits>(image_, location, &code))
      continue;
    rva_t instr_rva = offset_to_rva_.Convert(location);
    rva_t target_rva;
    // Skips locations without an RVA and codes that are not of this kind or are misaligned.
    if (instr_rva == kInvalidRva ||
        !Traits::TargetFromCode(instr_rva, code, &target_rva)) {
      continue;
    }
    // A target outside the units is skipped, while one without file bytes gets a dangling offset
    // and is still reported.
    offset_t target = rva_to_offset_.Convert(target_rva);
    if (target != kInvalidOffset)
      return Reference{location, target};
  }
  // Keeps later calls returning nullopt.
  cur_ = end_;
  return std::nullopt;
}

template <class Traits>
ArmRel32Writer<Traits>::ArmRel32Writer(MutableByteView image,
                                       const AddressTranslator& translator)
    : image_(image), offset_to_rva_(translator) {}

template <class Traits>
ArmRel32Writer<Traits>::~ArmRel32Writer() = default;

template <class Traits>
void ArmRel32Writer<Traits>::WriteNext(Reference reference) {
  uint32_t code;
  // A location without room for a whole instruction is ignored without a message; a target that
  // can't be encoded is logged below.
  if (!FetchArmCode<Traits>(image_, reference.location, &code))
    return;
  rva_t instr_rva = offset_to_rva_.Convert(reference.location);
  // The target may be a dangling offset from the reader, which Convert turns back into its RVA.
  // Location and target share one cache, which affects only speed.
  rva_t target_rva = offset_to_rva_.Convert(reference.target);
  // Encoding needs the existing instruction as its base, and working on a copy keeps the old code
  // for the error message.
  uint32_t new_code = code;
  if (Traits::CodeWithTarget(instr_rva, target_rva, &new_code)) {
    StoreArmCode<Traits>(image_, reference.location, new_code);
    return;
  }
  LOG(ERROR) << "Write error: " << Hex(reference.location, 8) << ": "
             << Hex(code, Traits::code_size * 2) << " <= " << Hex(target_rva, 8)
             << ".";
}

template <class Traits>
ArmRel32Mixer<Traits>::ArmRel32Mixer(ByteView first, ByteView second)
    : first_(first), second_(second) {
  memset(buffer_, 0, sizeof(buffer_));
}

template <class Traits>
ArmRel32Mixer<Traits>::~ArmRel32Mixer() = default;

// Combines the opcode bits of the second instruction with the displacement of the first. The
// result points into buffer_, so the next call to Mix overwrites it. If the second image can't
// supply a whole instruction, the view is empty.
template <class Traits>
ByteView ArmRel32Mixer<Traits>::Mix(offset_t first_offset,
                                    offset_t second_offset) {
  MutableByteView out(buffer_, sizeof(buffer_));
  if (!second_.covers(second_offset, Traits::code_size))
    return ByteView(buffer_, 0);
  memcpy(buffer_, second_.begin() + second_offset, Traits::code_size);
  uint32_t first_code, mixed;
  arm_disp_t disp;
  // The order matters: disp is set only once the first code has decoded, and mixed starts as the
  // second instruction. For ArmBranch24, 0xEB000040 and 0xEA000010 give 0xEA000040, a B with the
  // BL's displacement 0x100.
  if (FetchArmCode<Traits>(first_, first_offset, &first_code) &&
      Traits::DispFromCode(first_code, &disp) &&
      FetchArmCode<Traits>(ByteView(out), 0, &mixed) &&
      Traits::CodeWithDisp(disp, &mixed)) {
    StoreArmCode<Traits>(out, 0, mixed);
  } else {
    // Reached, for example, when a BL displacement of 6 meets a BLX, which needs a multiple of 4.
    // The result is then the second instruction unchanged.
    LogByteMixFailure(Traits::kind);
    memcpy(buffer_, second_.begin() + second_offset, Traits::code_size);
  }
  return ByteView(buffer_, sizeof(buffer_));
}

// The template bodies live in this source file, so other files can link only against the kinds
// instantiated here. A new kind needs its own line below, and each use supplies the final
// semicolon.
#define ZUCCHINI_INSTANTIATE_ARM(Name)                                   \
  template bool FetchArmCode<Name>(ByteView, offset_t, uint32_t*);       \
  template bool StoreArmCode<Name>(MutableByteView, offset_t, uint32_t); \
  template class ArmRel32Reader<Name>;                                   \
  template class ArmRel32Writer<Name>;                                   \
  template class ArmRel32Mixer<Name>

ZUCCHINI_INSTANTIATE_ARM(ArmBranch24);
ZUCCHINI_INSTANTIATE_ARM(ThumbBranch8);
ZUCCHINI_INSTANTIATE_ARM(ThumbBranch11);
ZUCCHINI_INSTANTIATE_ARM(ThumbBranch20);
ZUCCHINI_INSTANTIATE_ARM(ThumbBranch24);
ZUCCHINI_INSTANTIATE_ARM(A64Branch14);
ZUCCHINI_INSTANTIATE_ARM(A64Branch19);
ZUCCHINI_INSTANTIATE_ARM(A64Branch26);

#undef ZUCCHINI_INSTANTIATE_ARM

}  // namespace zucchini
