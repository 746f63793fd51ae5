// The disassembler of ELF executables and shared objects for x86, x64,
// ARM32 and AArch64: header and section validation, offset-RVA translation
// from the mapped sections, and the relocation, absolute and relative
// reference families.
#ifndef COMPONENTS_ZUCCHINI_DISASSEMBLER_ELF_H_
#define COMPONENTS_ZUCCHINI_DISASSEMBLER_ELF_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/arm_utils.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/reloc_elf.h"

namespace zucchini {

// What a section header holds, widened to 64 bits.
struct ElfSection {
  uint32_t type;
  uint64_t flags;
  // Virtual address, used directly as the RVA; 0 marks a section that is not loaded.
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  // Consulted only for relocation sections, where it must equal the rel or rela size of the class.
  uint64_t entsize;
};

// Bits that ClassifySection combines into 0, 1, 3 or 15. A section without the sane bit rejects
// the file; a mapped one gives a translation unit, a sized one can extend the kept image, and a
// scannable one is considered as relocations or code.
enum SectionClass : int {
  kSectionSane = 1,
  kSectionMapped = 2,
  kSectionSized = 4,
  kSectionScannable = 8,
};

// The class of `section` in an image of `image_size` bytes.
int ClassifySection(const ElfSection& section, uint64_t image_size);

// Selects between a single relative reference list for Intel and one list per branch kind for ARM.
enum class ElfArchKind { kIntel, kArm };

// Constants that fit DisassemblerElf to one architecture. kClass and kMachine are compared with
// the file header, and kClass also picks field layouts and entry sizes. kVaWidth is the byte width
// of an absolute address, and kRelativeType is passed to the relocation reader.
struct ElfX86Traits {
  static constexpr ExecutableType kExeType = kExeElfX86;
  static constexpr const char kExeTypeName[] = "ELF x86";
  static constexpr uint8_t kClass = 1;
  static constexpr uint16_t kMachine = 3;
  static constexpr uint32_t kRelativeType = 8;
  static constexpr uint32_t kVaWidth = 4;
  static constexpr ElfArchKind kKind = ElfArchKind::kIntel;
};

struct ElfX64Traits {
  static constexpr ExecutableType kExeType = kExeElfX64;
  static constexpr const char kExeTypeName[] = "ELF x64";
  static constexpr uint8_t kClass = 2;
  static constexpr uint16_t kMachine = 62;
  static constexpr uint32_t kRelativeType = 8;
  static constexpr uint32_t kVaWidth = 8;
  static constexpr ElfArchKind kKind = ElfArchKind::kIntel;
};

// Shares class 1 and its layouts with x86, so the machine number alone tells the two apart in the
// header.
struct ElfArm32Traits {
  static constexpr ExecutableType kExeType = kExeElfArm32;
  static constexpr const char kExeTypeName[] = "ELF ARM";
  static constexpr uint8_t kClass = 1;
  static constexpr uint16_t kMachine = 40;
  static constexpr uint32_t kRelativeType = 23;
  static constexpr uint32_t kVaWidth = 4;
  static constexpr ElfArchKind kKind = ElfArchKind::kArm;
};

struct ElfArm64Traits {
  static constexpr ExecutableType kExeType = kExeElfArm64;
  static constexpr const char kExeTypeName[] = "ELF ARM64";
  static constexpr uint8_t kClass = 2;
  static constexpr uint16_t kMachine = 183;
  static constexpr uint32_t kRelativeType = 1027;
  static constexpr uint32_t kVaWidth = 8;
  static constexpr ElfArchKind kKind = ElfArchKind::kArm;
};

// Sizes fixed by the ELF class.
struct ElfClassSizes {
  uint32_t header;
  uint32_t section_header;
  uint32_t program_header;
  // A rela entry is a rel entry plus an addend, hence 4 bytes more in class 1 and 8 more in class
  // 2.
  uint32_t rel;
  uint32_t rela;
};

// Parse must succeed before the Make methods, the group factories or the list accessors are of
// use. The object keeps a view of the image and its readers may point into its lists, so the image
// bytes and this object must both outlive them.
template <class Traits>
class DisassemblerElf : public Disassembler {
 public:
  static constexpr ElfClassSizes kSizes =
      Traits::kClass == 1 ? ElfClassSizes{52, 40, 32, 8, 12}
                          : ElfClassSizes{64, 64, 56, 16, 24};
  static constexpr bool kIsArm = Traits::kKind == ElfArchKind::kArm;
  // ARM lists are indexed by the value of the branch kind; Intel uses list 0 alone.
  static constexpr size_t kRel32Lists =
      !kIsArm ? 1
              : (Traits::kExeType == kExeElfArm32 ? kArm32BranchKindCount
                                                  : kArm64BranchKindCount);

  static std::unique_ptr<Disassembler> Create();
  // Whether `image` passes the file header checks of this architecture.
  static bool CheckElfImage(ByteView image);

  DisassemblerElf();
  ~DisassemblerElf() override;

  ExecutableType GetExeType() const override { return Traits::kExeType; }
  std::string GetExeTypeName() const override { return Traits::kExeTypeName; }
  std::vector<ReferenceGroup> GetReferenceGroups() const override;
  bool Parse(ByteView image) override;

  std::unique_ptr<ReferenceReader> MakeRelocReader(offset_t lo, offset_t hi);
  std::unique_ptr<ReferenceWriter> MakeRelocWriter(MutableByteView image);
  std::unique_ptr<ReferenceReader> MakeAbs32Reader(offset_t lo, offset_t hi);
  std::unique_ptr<ReferenceWriter> MakeAbs32Writer(MutableByteView image);
  std::unique_ptr<ReferenceReader> MakeRel32Reader(offset_t lo, offset_t hi);
  std::unique_ptr<ReferenceWriter> MakeRel32Writer(MutableByteView image);
  template <class Kind>
  std::unique_ptr<ReferenceReader> MakeArmReader(offset_t lo, offset_t hi);
  template <class Kind>
  std::unique_ptr<ReferenceWriter> MakeArmWriter(MutableByteView image);

  const std::vector<RelocSectionSpan>& reloc_spans() const {
    return reloc_spans_;
  }
  const std::vector<offset_t>& abs32_locations() const {
    return abs32_locations_;
  }
  // `list` must be below kRel32Lists: 0 for Intel, a branch kind for ARM.
  const std::vector<offset_t>& rel32_locations(size_t list) const {
    return rel32_locations_[list];
  }
  // Whether ARM32 section `section` is scanned as Thumb-2 code.
  bool IsThumb2Section(const ElfSection& section) const;

 private:
  // Fills sections_, their classes and the translator and shortens image_; ParseElfSections relies
  // on all of these.
  bool ParseElfHeaders();
  void ParseElfSections();
  void CollectSectionsOfInterest();
  void CollectAbs32Locations();
  void ScanExecSection(const ElfSection& section);
  bool IsOffsetInExecSection(offset_t offset) const;

  std::vector<ElfSection> sections_;
  // Parallel to sections_: entry i is the class of section i.
  std::vector<int> section_classes_;
  AddressTranslator translator_;
  // Ordered by offset, and complete before abs32_locations_, which is derived from it.
  std::vector<RelocSectionSpan> reloc_spans_;
  // Indices into sections_, by sh_offset.
  std::vector<size_t> exec_sections_;
  std::vector<offset_t> abs32_locations_;
  std::vector<offset_t> rel32_locations_[kRel32Lists];
};

using DisassemblerElfX86 = DisassemblerElf<ElfX86Traits>;
using DisassemblerElfX64 = DisassemblerElf<ElfX64Traits>;
using DisassemblerElfArm32 = DisassemblerElf<ElfArm32Traits>;
using DisassemblerElfArm64 = DisassemblerElf<ElfArm64Traits>;

// Keeps including files from instantiating the class themselves; the code comes from
// disassembler_elf.cc.
extern template class DisassemblerElf<ElfX86Traits>;
extern template class DisassemblerElf<ElfX64Traits>;
extern template class DisassemblerElf<ElfArm32Traits>;
extern template class DisassemblerElf<ElfArm64Traits>;

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_DISASSEMBLER_ELF_H_
