// ARM32 and AArch64 branch references: the eight branch kinds with the
// decoding and encoding of their displacements and targets, and the
// reader, writer and mixer the ELF disassembler hands out for each kind.
#ifndef COMPONENTS_ZUCCHINI_ARM_UTILS_H_
#define COMPONENTS_ZUCCHINI_ARM_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

// Numbered within each architecture: the number indexes the location
// lists, and plus 2 gives the kind's type_tag.
enum ArmBranchKind : uint8_t {
  kArmBranch24 = 0,
  kThumbBranch8 = 1,
  kThumbBranch11 = 2,
  kThumbBranch20 = 3,
  kThumbBranch24 = 4,
  kArm32BranchKindCount = 5,
  kA64Branch14 = 0,
  kA64Branch19 = 1,
  kA64Branch26 = 2,
  kArm64BranchKindCount = 3,
  kArmBranchNone = 0xFF,
};

// 0 when the code is not of the kind, else the alignment its target keeps.
using InstrAlignment = uint32_t;
using arm_disp_t = int32_t;

// How one kind's code is taken from and stored into the image.
enum class ArmCodeForm {
  kWord,    // one little-endian 32-bit word
  kHalf,    // one little-endian 16-bit halfword, in the low bits
  kThumb2,  // two halfwords: the first forms bits 31-16
};

// The four functions of one kind, with its code form.
template <ArmBranchKind kKind, ArmCodeForm kForm>
struct ArmBranchTraits {
  static constexpr ArmBranchKind kind = kKind;
  static constexpr ArmCodeForm form = kForm;
  static constexpr uint32_t code_size = kForm == ArmCodeForm::kHalf ? 2 : 4;
};

#define ZUCCHINI_DECLARE_ARM_KIND(Name, Kind, Form)                            \
  struct Name : ArmBranchTraits<Kind, Form> {                                  \
    static InstrAlignment DispFromCode(uint32_t code, arm_disp_t* disp);       \
    static bool CodeWithDisp(arm_disp_t disp, uint32_t* code);                 \
    static bool TargetFromCode(rva_t instr_rva, uint32_t code, rva_t* target); \
    static bool CodeWithTarget(rva_t instr_rva, rva_t target, uint32_t* code); \
  }

ZUCCHINI_DECLARE_ARM_KIND(ArmBranch24, kArmBranch24, ArmCodeForm::kWord);
ZUCCHINI_DECLARE_ARM_KIND(ThumbBranch8, kThumbBranch8, ArmCodeForm::kHalf);
ZUCCHINI_DECLARE_ARM_KIND(ThumbBranch11, kThumbBranch11, ArmCodeForm::kHalf);
ZUCCHINI_DECLARE_ARM_KIND(ThumbBranch20, kThumbBranch20, ArmCodeForm::kThumb2);
ZUCCHINI_DECLARE_ARM_KIND(ThumbBranch24, kThumbBranch24, ArmCodeForm::kThumb2);
ZUCCHINI_DECLARE_ARM_KIND(A64Branch14, kA64Branch14, ArmCodeForm::kWord);
ZUCCHINI_DECLARE_ARM_KIND(A64Branch19, kA64Branch19, ArmCodeForm::kWord);
ZUCCHINI_DECLARE_ARM_KIND(A64Branch26, kA64Branch26, ArmCodeForm::kWord);

#undef ZUCCHINI_DECLARE_ARM_KIND

// Reads the code of `Traits` at `offset`; false when it passes the image.
template <class Traits>
bool FetchArmCode(ByteView image, offset_t offset, uint32_t* code);
template <class Traits>
bool StoreArmCode(MutableByteView image, offset_t offset, uint32_t code);

// The rate-limited warning of a failed byte mix: at most 10 per process,
// then one suppression notice.
void LogByteMixFailure(int type);
// Restores the warning allowance, so tests can repeat in one process.
void ResetByteMixFailureLogForTesting();

template <class Traits>
class ArmRel32Reader : public ReferenceReader {
 public:
  ArmRel32Reader(const AddressTranslator& translator,
                 ByteView image,
                 const std::vector<offset_t>& locations,
                 offset_t lo,
                 offset_t hi);
  ~ArmRel32Reader() override;

  std::optional<Reference> ReadNext() override;

 private:
  ByteView image_;
  CachedOffsetToRva offset_to_rva_;
  CachedRvaToOffset rva_to_offset_;
  std::vector<offset_t>::const_iterator cur_;
  std::vector<offset_t>::const_iterator end_;
  offset_t hi_;
};

template <class Traits>
class ArmRel32Writer : public ReferenceWriter {
 public:
  ArmRel32Writer(MutableByteView image, const AddressTranslator& translator);
  ~ArmRel32Writer() override;

  void WriteNext(Reference reference) override;

 private:
  MutableByteView image_;
  CachedOffsetToRva offset_to_rva_;
};

template <class Traits>
class ArmRel32Mixer : public ReferenceMixer {
 public:
  ArmRel32Mixer(ByteView first, ByteView second);
  ~ArmRel32Mixer() override;

  // The second image's instruction with the first image's displacement, or
  // the second image's bytes; valid until the next call.
  ByteView Mix(offset_t first_offset, offset_t second_offset) override;

 private:
  ByteView first_;
  ByteView second_;
  uint8_t buffer_[Traits::code_size];
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_ARM_UTILS_H_
