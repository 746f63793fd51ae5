/*
 * Finds relative branches in ARM, Thumb-2 and AArch64 code by stepping through a region one
 * instruction at a time. Each Scan offers the instruction to the branch kinds of its mode through
 * TryKind, which records the first that decodes. Unlike a byte-wise scan, it resumes at the
 * following instruction whether the candidate is accepted or rejected.
 */
#include "components/zucchini/rel32_finder_arm.h"

namespace zucchini {

namespace {

uint16_t ReadHalf(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadArmWord(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
         (uint32_t{p[3]} << 24);
}

}  // namespace

template <class Kind>
bool Rel32FinderArm::TryKind(const uint8_t* p, uint32_t code) {
  offset_t location = static_cast<offset_t>(p - image_.begin());
  rva_t instr_rva = offset_to_rva_.Convert(location);
  rva_t target;
  // The target depends on the instruction's own RVA, so an offset without one cannot yield a
  // candidate.
  if (instr_rva == kInvalidRva ||
      !Kind::TargetFromCode(instr_rva, code, &target)) {
    return false;
  }
  rel32_ = {location, target, Kind::kind};
  return true;
}

Rel32FinderArm32::Rel32FinderArm32(ByteView image,
                                   const AddressTranslator& translator,
                                   Mode mode)
    : Rel32FinderArm(image, translator), mode_(mode) {}

std::optional<Rel32Finder::NextIterators> Rel32FinderArm32::Scan(
    ByteView region) {
  // Clears the previous candidate, so after a failed scan GetRel32 holds the invalid defaults.
  rel32_ = Result();
  const uint8_t* p = region.begin();
  const uint8_t* end = region.end();
  if (mode_ == Mode::kArm) {
    // Alignment is measured from the image start, not the region start: offset 6 moves on by 2 to
    // 8.
    p += (4 - (p - image_.begin()) % 4) % 4;
    for (; p < end && end - p >= 4; p += 4) {
      if (TryKind<ArmBranch24>(p, ReadArmWord(p)))
        return NextIterators{p + 4, p + 4};
    }
    return std::nullopt;
  }
  p += (p - image_.begin()) % 2;
  while (p < end && end - p >= 2) {
    uint16_t unit = ReadHalf(p);
    // A first halfword whose top five bits are 11101, 11110 or 11111 begins a 4-byte instruction;
    // others stand alone.
    bool wide = (unit & 0xF800) == 0xE800 || (unit & 0xF000) == 0xF000;
    const uint8_t* next = p + (wide ? 4 : 2);
    if (!wide) {
      if (TryKind<ThumbBranch8>(p, unit) || TryKind<ThumbBranch11>(p, unit))
        return NextIterators{next, next};
    } else {
      // The region ends in the middle of a 4-byte instruction, so nothing more can be decoded.
      if (end - p < 4)
        break;
      // The first halfword goes in the upper half: bytes 00 F0 01 F8 become 0xF000F801.
      uint32_t code = (uint32_t{unit} << 16) | ReadHalf(p + 2);
      if (TryKind<ThumbBranch20>(p, code) || TryKind<ThumbBranch24>(p, code))
        return NextIterators{next, next};
    }
    p = next;
  }
  return std::nullopt;
}

std::optional<Rel32Finder::NextIterators> Rel32FinderArm64::Scan(
    ByteView region) {
  rel32_ = Result();
  const uint8_t* p = region.begin();
  const uint8_t* end = region.end();
  p += (4 - (p - image_.begin()) % 4) % 4;
  for (; p < end && end - p >= 4; p += 4) {
    uint32_t code = ReadArmWord(p);
    if (TryKind<A64Branch14>(p, code) || TryKind<A64Branch19>(p, code) ||
        TryKind<A64Branch26>(p, code)) {
      return NextIterators{p + 4, p + 4};
    }
  }
  return std::nullopt;
}

}  // namespace zucchini
