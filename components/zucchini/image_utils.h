// The vocabulary shared by the patch reader, the applier and the
// disassemblers: offsets and RVAs inside images, executable types and the
// reference records that cross the disassembler interface.
#ifndef COMPONENTS_ZUCCHINI_IMAGE_UTILS_H_
#define COMPONENTS_ZUCCHINI_IMAGE_UTILS_H_

#include <stdint.h>

#include <optional>

namespace zucchini {

// Positions inside an image view, and relative virtual addresses.
using offset_t = uint32_t;
using rva_t = uint32_t;
// Index of a target in a target pool.
using key_t = uint32_t;

// Marks an absent offset or RVA; no valid one reaches 0x7FFFFFFF.
inline constexpr offset_t kInvalidOffset = 0xFFFFFFFE;
inline constexpr rva_t kInvalidRva = 0xFFFFFFFE;
inline constexpr offset_t kOffsetBound = 0x7FFFFFFF;

// Four-character codes, first character in the lowest byte.
enum ExecutableType : uint32_t {
  kExeNoOp = 0x704F6F4E,      // "NoOp"
  kExeWin32X86 = 0x36387850,  // "Px86"
  kExeWin32X64 = 0x34367850,  // "Px64"
  kExeElfX86 = 0x36387845,    // "Ex86"
  kExeElfX64 = 0x34367845,    // "Ex64"
  kExeElfArm32 = 0x32334145,  // "EA32"
  kExeElfArm64 = 0x34364145,  // "EA64"
  kExeDex = 0x20584544,       // "DEX "
  kExeZtf = 0x2046545A,       // "ZTF "
};

// The code as a known type, or nothing for any other value.
std::optional<ExecutableType> CastToExecutableType(uint32_t value);

// Element format version of a type: 1 for the types with a disassembler,
// 65535 for every other code.
uint16_t ExecutableTypeVersion(uint32_t exe_type);

// One reference of an image: the first byte of its body and what it points
// to (which may lie at or beyond the end of the image).
struct Reference {
  offset_t location;
  offset_t target;
  bool operator==(const Reference&) const = default;
};

// One family of references of a disassembler.
struct ReferenceKind {
  uint32_t width;
  uint8_t type_tag;
  uint8_t pool_tag;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_IMAGE_UTILS_H_
