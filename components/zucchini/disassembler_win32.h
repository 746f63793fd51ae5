// The disassembler of Windows PE images, PE32 (x86) and PE32+ (x64): header
// and section validation, offset-RVA translation from the sections, and
// three reference families (base-relocation entries, the absolute addresses
// they patch, and relative displacements found in code sections).
#ifndef COMPONENTS_ZUCCHINI_DISASSEMBLER_WIN32_H_
#define COMPONENTS_ZUCCHINI_DISASSEMBLER_WIN32_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/reloc_win32.h"

namespace zucchini {

// One 40-byte section header as stored in the image.
#pragma pack(push, 1)
struct PeSectionHeader {
  // Padded with zero bytes and not terminated when all eight are used.
  char name[8];
  // May differ from size_of_raw_data; the code scan takes the smaller of the two.
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_line_numbers;
  uint16_t number_of_relocations;
  uint16_t number_of_line_numbers;
  uint32_t characteristics;
};
#pragma pack(pop)
// The section table is copied from the image straight into these structs, so padding or a changed
// field size would shift every header after the first.
static_assert(sizeof(PeSectionHeader) == 40);

// PE32 layout. Offsets count from the start of the optional header.
struct Win32X86Traits {
  static constexpr ExecutableType kExeType = kExeWin32X86;
  static constexpr const char kExeTypeName[] = "Windows PE x86";
  // 96 bytes of fixed fields plus 16 directories of 8 bytes, taken whole even when the header
  // declares fewer.
  static constexpr uint32_t kOptionalHeaderBytes = 224;
  static constexpr uint16_t kMinSizeOfOptionalHeader = 96;
  static constexpr uint16_t kMagic = 0x10B;
  static constexpr uint32_t kNumberOfRvaAndSizesOffset = 92;
  static constexpr uint32_t kDataDirectoriesOffset = 96;
  static constexpr uint32_t kImageBaseOffset = 28;
  static constexpr uint32_t kImageBaseWidth = 4;
  // Held in the top four bits of a relocation entry; type 3 at page offset 0x010 is stored as
  // 0x3010.
  static constexpr uint16_t kRelocType = 3;
  static constexpr uint32_t kVaWidth = 4;
};

// PE32+ layout: the fixed fields grow to 112 bytes, so the same 16 directories end at 240.
struct Win32X64Traits {
  static constexpr ExecutableType kExeType = kExeWin32X64;
  static constexpr const char kExeTypeName[] = "Windows PE x64";
  static constexpr uint32_t kOptionalHeaderBytes = 240;
  static constexpr uint16_t kMinSizeOfOptionalHeader = 112;
  static constexpr uint16_t kMagic = 0x20B;
  static constexpr uint32_t kNumberOfRvaAndSizesOffset = 108;
  static constexpr uint32_t kDataDirectoriesOffset = 112;
  static constexpr uint32_t kImageBaseOffset = 24;
  static constexpr uint32_t kImageBaseWidth = 8;
  static constexpr uint16_t kRelocType = 10;
  static constexpr uint32_t kVaWidth = 8;
};

// Parse has to succeed before a reader or writer is made. Nothing resets the has_parsed flags, so
// one object serves one image.
template <class Traits>
class DisassemblerWin32 : public Disassembler {
 public:
  static std::unique_ptr<Disassembler> Create();

  DisassemblerWin32();
  ~DisassemblerWin32() override;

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

  // Empty until an absolute or relative reader has been made, since that is what starts the
  // search.
  const std::vector<offset_t>& abs32_locations() const {
    return abs32_locations_;
  }
  // Empty until a relative reader has been made.
  const std::vector<offset_t>& rel32_locations() const {
    return rel32_locations_;
  }
  const AddressTranslator& translator() const { return translator_; }

 private:
  bool ParseHeaders();
  bool ParseRelocBlocks();
  bool ParseAbs32();
  bool ParseRel32();

  std::vector<PeSectionHeader> sections_;
  uint64_t image_base_ = 0;
  // RVA and size of the base-relocation directory.
  uint32_t reloc_dir_rva_ = 0;
  uint32_t reloc_dir_size_ = 0;
  AddressTranslator translator_;
  // The invalid offset stands for both not yet parsed and failed; has_parsed_relocs_ tells them
  // apart.
  RelocRegion reloc_region_{kInvalidOffset, 0};
  std::vector<offset_t> reloc_block_offsets_;
  // File offsets of the address fields, not the addresses stored there.
  std::vector<offset_t> abs32_locations_;
  std::vector<offset_t> rel32_locations_;
  bool has_parsed_relocs_ = false;
  bool has_parsed_abs32_ = false;
  bool has_parsed_rel32_ = false;
};

using DisassemblerWin32X86 = DisassemblerWin32<Win32X86Traits>;
using DisassemblerWin32X64 = DisassemblerWin32<Win32X64Traits>;

extern template class DisassemblerWin32<Win32X86Traits>;
extern template class DisassemblerWin32<Win32X64Traits>;

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_DISASSEMBLER_WIN32_H_
