/*
 * Turns a PE image into three families of references, with one template body serving PE32 and
 * PE32+ through a traits type. Parse validates the headers, fills the section list and the address
 * translator, and cuts the image to its sections; the reader and writer factories rely on that
 * state. Locations are then found on demand and in a chain: relocation blocks give the absolute
 * locations, and these split the code that is scanned for relative ones. Each stage runs once per
 * object and leaves its result in members.
 */
#include "components/zucchini/disassembler_win32.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

#include "base/logging.h"
#include "components/zucchini/abs32_utils.h"
#include "components/zucchini/byte_source.h"
#include "components/zucchini/rel32_finder.h"

namespace zucchini {

namespace {

constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr size_t kCoffFileHeaderSize = 20;
// Counted from zero, so the header must declare at least six data directories.
constexpr uint32_t kRelocDirectoryIndex = 5;

bool IsCodeSection(const PeSectionHeader& section) {
  return (section.characteristics & kSectionExecute) &&
         (section.characteristics & kSectionRead);
}

// Gathers a location list in fixed blocks of 1024 entries, so that growing
// never copies what was gathered; Finish moves them into one list of
// exactly their size.
class LocationListBuilder {
 public:
  // A new block is opened only when the last is full, so every block but the last holds exactly
  // 1024 entries; 2500 appends give blocks of 1024, 1024 and 452.
  void Append(offset_t location) {
    if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlockSize);
    }
    blocks_.back().push_back(location);
  }

  // Replaces whatever the list held, keeps the append order, and leaves the builder empty.
  void Finish(std::vector<offset_t>* list) {
    size_t total = 0;
    for (const std::vector<offset_t>& block : blocks_)
      total += block.size();
    list->clear();
    list->reserve(total);
    for (const std::vector<offset_t>& block : blocks_)
      list->insert(list->end(), block.begin(), block.end());
    blocks_.clear();
  }

 private:
  static constexpr size_t kBlockSize = 1024;
  std::vector<std::vector<offset_t>> blocks_;
};

// The position after the "PE\0\0" signature, or nothing.
std::optional<size_t> FindPeHeader(ByteView image) {
  ByteSource source(image);
  if (!source.CheckNextBytes("MZ") || image.size() < 64)
    return std::nullopt;
  uint32_t e_lfanew = image.read<uint32_t>(60);
  // The header must start at or after byte 64, past the DOS header, and on an 8-byte boundary:
  // 0x80 passes, 0x44 does not.
  if (e_lfanew < 64 || e_lfanew % 8 != 0)
    return std::nullopt;
  ByteSource pe(image, e_lfanew);
  // The length is given because the literal holds null bytes; built from a plain C string, the
  // view would stop after "PE" and match less.
  if (!pe.ConsumeBytes(std::string_view("PE\0\0", 4)))
    return std::nullopt;
  return static_cast<size_t>(e_lfanew) + 4;
}

}  // namespace

template <class Traits>
std::unique_ptr<Disassembler> DisassemblerWin32<Traits>::Create() {
  return std::make_unique<DisassemblerWin32<Traits>>();
}

template <class Traits>
DisassemblerWin32<Traits>::DisassemblerWin32() = default;

template <class Traits>
DisassemblerWin32<Traits>::~DisassemblerWin32() = default;

template <class Traits>
std::vector<ReferenceGroup> DisassemblerWin32<Traits>::GetReferenceGroups()
    const {
  using Self = DisassemblerWin32<Traits>;
  // Each group begins with its width in bytes, type tag and pool tag. The callbacks cast without a
  // check, so the disassembler passed in must be of this same instantiation.
  return {
      {{2, 0, 0},
       [](Disassembler* d, offset_t lo, offset_t hi) {
         return static_cast<Self*>(d)->MakeRelocReader(lo, hi);
       },
       [](Disassembler* d, MutableByteView image) {
         return static_cast<Self*>(d)->MakeRelocWriter(image);
       }},
      {{Traits::kVaWidth, 1, 1},
       [](Disassembler* d, offset_t lo, offset_t hi) {
         return static_cast<Self*>(d)->MakeAbs32Reader(lo, hi);
       },
       [](Disassembler* d, MutableByteView image) {
         return static_cast<Self*>(d)->MakeAbs32Writer(image);
       }},
      {{4, 2, 2},
       [](Disassembler* d, offset_t lo, offset_t hi) {
         return static_cast<Self*>(d)->MakeRel32Reader(lo, hi);
       },
       [](Disassembler* d, MutableByteView image) {
         return static_cast<Self*>(d)->MakeRel32Writer(image);
       }},
  };
}

template <class Traits>
bool DisassemblerWin32<Traits>::Parse(ByteView image) {
  image_ = image;
  return ParseHeaders();
}

template <class Traits>
bool DisassemblerWin32<Traits>::ParseHeaders() {
  // Images are addressed by 32-bit offsets.
  if (image_.size() >= kOffsetBound)
    return false;
  std::optional<size_t> pe = FindPeHeader(image_);
  if (!pe)
    return false;
  ByteSource source(image_, *pe);
  std::optional<ByteView> coff = source.GetRegion(kCoffFileHeaderSize);
  if (!coff)
    return false;
  uint16_t number_of_sections = coff->read<uint16_t>(2);
  uint16_t size_of_optional_header = coff->read<uint16_t>(16);
  if (size_of_optional_header < Traits::kMinSizeOfOptionalHeader)
    return false;
  std::optional<ByteView> optional_header =
      source.GetRegion(Traits::kOptionalHeaderBytes);
  if (!optional_header)
    return false;
  if (optional_header->read<uint16_t>(0) != Traits::kMagic)
    return false;
  uint32_t number_of_rva_and_sizes =
      optional_header->read<uint32_t>(Traits::kNumberOfRvaAndSizesOffset);
  // Cannot wrap, since smaller sizes were refused above. For PE32 a size of 224 leaves 128 bytes,
  // which is 16 directories of 8 bytes.
  uint32_t directories_size =
      size_of_optional_header - Traits::kMinSizeOfOptionalHeader;
  // The directory count must agree with the bytes left for it. 136 bytes would be 17 directories,
  // one more than the fixed header region has room for.
  if (directories_size / 8 != number_of_rva_and_sizes ||
      size_of_optional_header % 8 != 0 || directories_size >= 136) {
    return false;
  }
  if (number_of_rva_and_sizes <= kRelocDirectoryIndex)
    return false;
  const uint32_t reloc_dir =
      Traits::kDataDirectoriesOffset + 8 * kRelocDirectoryIndex;
  reloc_dir_rva_ = optional_header->read<uint32_t>(reloc_dir);
  reloc_dir_size_ = optional_header->read<uint32_t>(reloc_dir + 4);

  if constexpr (Traits::kImageBaseWidth == 4)
    image_base_ = optional_header->read<uint32_t>(Traits::kImageBaseOffset);
  else
    image_base_ = optional_header->read<uint64_t>(Traits::kImageBaseOffset);
  // SizeOfImage is at 56 in both formats, since PE32+ drops the 4-byte BaseOfData and gives those
  // bytes to its wider image base.
  uint32_t size_of_image = optional_header->read<uint32_t>(56);
  // Every RVA of the image stays below the bound that no valid one reaches.
  if (size_of_image >= kOffsetBound)
    return false;

  // The section table is read right after the optional-header bytes taken
  // above, whatever SizeOfOptionalHeader says.
  offset_t estimate = static_cast<offset_t>(source.begin() - image_.begin());
  std::optional<ByteView> table = source.GetRegion(
      static_cast<size_t>(number_of_sections) * sizeof(PeSectionHeader));
  if (!table || number_of_sections == 0)
    return false;
  sections_.resize(number_of_sections);
  memcpy(sections_.data(), table->data(), table->size());

  const uint32_t image_size = static_cast<uint32_t>(image_.size());
  std::vector<TranslationUnit> units;
  units.reserve(number_of_sections);
  bool has_code = false;
  uint32_t previous_rva = 0;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const PeSectionHeader& section = sections_[i];
    // The start is compared first so that the subtraction cannot wrap; adding start and size
    // instead could overflow 32 bits and let a bad section through.
    if (section.pointer_to_raw_data > image_size ||
        section.size_of_raw_data > image_size - section.pointer_to_raw_data) {
      return false;
    }
    // With SizeOfImage 0x3000, a section at 0x2F00 has 0x100 bytes left, so a virtual size of
    // 0x200 is refused.
    if (section.virtual_address >= size_of_image ||
        section.virtual_size > size_of_image - section.virtual_address) {
      return false;
    }
    if (section.virtual_address < previous_rva)
      LOG(WARNING) << "RVA anomaly found for Section " << i;
    previous_rva = section.virtual_address;
    units.push_back({section.pointer_to_raw_data, section.size_of_raw_data,
                     section.virtual_address, section.virtual_size});
    estimate = std::max(estimate,
                        section.pointer_to_raw_data + section.size_of_raw_data);
    has_code |= IsCodeSection(section);
  }
  if (image_size < estimate || !has_code)
    return false;
  if (translator_.Initialize(std::move(units)) !=
      AddressTranslator::kTranslatorOk) {
    return false;
  }
  // Drops bytes appended after the last raw data. With raw data ending at 0x800, an image of 0x800
  // + 300 bytes becomes 0x800 long.
  image_.shrink(estimate);
  return true;
}

// The flag is set before the work, so a failure is remembered too: later calls see the invalid
// offset and return false without trying again.
template <class Traits>
bool DisassemblerWin32<Traits>::ParseRelocBlocks() {
  if (has_parsed_relocs_)
    return reloc_region_.offset != kInvalidOffset;
  has_parsed_relocs_ = true;
  offset_t offset = translator_.RvaToOffset(reloc_dir_rva_);
  if (offset == kInvalidOffset || !image_.covers(offset, reloc_dir_size_) ||
      reloc_dir_size_ >= kOffsetBound) {
    return false;
  }
  RelocRegion region{offset, reloc_dir_size_};
  if (!ListRelocBlocks(image_, region, &reloc_block_offsets_))
    return false;
  // Stored only after the blocks were listed, because a valid offset here is what marks success
  // for later calls.
  reloc_region_ = region;
  return true;
}

// Reads the relocations of the whole image and takes each target, the file offset of a patched
// address, as a location. Without relocations the list stays empty and the result is still true.
template <class Traits>
bool DisassemblerWin32<Traits>::ParseAbs32() {
  if (has_parsed_abs32_)
    return true;
  has_parsed_abs32_ = true;
  std::unique_ptr<ReferenceReader> relocs = MakeRelocReader(0, size());
  LocationListBuilder builder;
  while (std::optional<Reference> ref = relocs->ReadNext())
    builder.Append(ref->target);
  builder.Finish(&abs32_locations_);
  CleanAbs32Locations(image_, AbsAddress(Traits::kVaWidth, image_base_),
                      translator_, &abs32_locations_);
  return true;
}

template <class Traits>
bool DisassemblerWin32<Traits>::ParseRel32() {
  if (has_parsed_rel32_)
    return true;
  has_parsed_rel32_ = true;
  // Has to come first: the scan below runs only in the gaps between absolute addresses, so their
  // bytes are not taken for displacements.
  ParseAbs32();

  using Finder = std::conditional_t<Traits::kExeType == kExeWin32X86,
                                    Rel32FinderX86, Rel32FinderX64>;
  CachedRvaToOffset target_rva_checker(translator_);
  LocationListBuilder builder;
  for (const PeSectionHeader& section : sections_) {
    if (!IsCodeSection(section))
      continue;
    // Raw bytes beyond the virtual size are outside the section's RVA range, and virtual bytes
    // beyond the raw size are not in the file.
    uint32_t scanned_size =
        std::min(section.size_of_raw_data, section.virtual_size);
    // Sections were checked against the image before it was shortened to
    // the end of the last section's raw data, so they still fit.
    ByteView region = image_.sub(section.pointer_to_raw_data, scanned_size);
    const rva_t section_begin = section.virtual_address;
    const rva_t section_end = section.virtual_address + section.virtual_size;

    Abs32GapFinder gaps(image_, region, abs32_locations_, Traits::kVaWidth);
    Finder finder(image_, translator_);
    while (gaps.FindNext()) {
      finder.SetRegion(gaps.GetGap());
      while (finder.FindNext()) {
        const Rel32FinderIntel::Result& rel32 = finder.GetRel32();
        if (!target_rva_checker.IsValid(rel32.target_rva))
          continue;
        // A displacement of this kind has to stay in its own section. A call at RVA 0x1030 to
        // 0x2010 is dropped when the section covers 0x1000 to 0x11FF, although 0x2010 translates.
        if (!rel32.can_point_outside_section &&
            (rel32.target_rva < section_begin ||
             rel32.target_rva >= section_end)) {
          continue;
        }
        // Reached only after both tests, so the finder is told just about the displacements kept.
        finder.Accept();
        builder.Append(rel32.location);
      }
    }
  }
  builder.Finish(&rel32_locations_);
  // The section table need not follow file order, so the combined list is sorted by location.
  std::sort(rel32_locations_.begin(), rel32_locations_.end());
  return true;
}

template <class Traits>
std::unique_ptr<ReferenceReader> DisassemblerWin32<Traits>::MakeRelocReader(
    offset_t lo,
    offset_t hi) {
  if (!ParseRelocBlocks())
    return std::make_unique<EmptyReferenceReader>();
  RelocRvaReaderWin32 rva_reader(image_, reloc_region_, reloc_block_offsets_,
                                 lo, hi);
  // The first offset where a full address no longer fits: 0x800 bytes with 4-byte addresses give
  // 0x7FD, since a field at 0x7FC ends exactly at 0x800. Images too short for the subtraction use
  // 0 instead of wrapping.
  const offset_t offset_bound =
      size() >= Traits::kVaWidth - 1 ? size() - (Traits::kVaWidth - 1) : 0;
  return std::make_unique<RelocReaderWin32>(rva_reader, Traits::kRelocType,
                                            offset_bound, translator_);
}

template <class Traits>
std::unique_ptr<ReferenceWriter> DisassemblerWin32<Traits>::MakeRelocWriter(
    MutableByteView image) {
  if (!ParseRelocBlocks())
    return std::make_unique<EmptyReferenceWriter>();
  return std::make_unique<RelocWriterWin32>(Traits::kRelocType, image,
                                            reloc_region_, reloc_block_offsets_,
                                            translator_);
}

template <class Traits>
std::unique_ptr<ReferenceReader> DisassemblerWin32<Traits>::MakeAbs32Reader(
    offset_t lo,
    offset_t hi) {
  ParseAbs32();
  Abs32RvaScanner scanner(image_, AbsAddress(Traits::kVaWidth, image_base_),
                          abs32_locations_, lo, hi);
  return std::make_unique<Abs32Reader>(scanner, translator_);
}

template <class Traits>
std::unique_ptr<ReferenceWriter> DisassemblerWin32<Traits>::MakeAbs32Writer(
    MutableByteView image) {
  // Needs only the image base and the translator, so the absolute locations are not searched for
  // here.
  return std::make_unique<Abs32Writer>(
      image, AbsAddress(Traits::kVaWidth, image_base_), translator_);
}

template <class Traits>
std::unique_ptr<ReferenceReader> DisassemblerWin32<Traits>::MakeRel32Reader(
    offset_t lo,
    offset_t hi) {
  ParseRel32();
  return std::make_unique<Rel32ReaderX86>(image_, lo, hi, &rel32_locations_,
                                          translator_);
}

template <class Traits>
std::unique_ptr<ReferenceWriter> DisassemblerWin32<Traits>::MakeRel32Writer(
    MutableByteView image) {
  return std::make_unique<Rel32WriterX86>(image, translator_);
}

template class DisassemblerWin32<Win32X86Traits>;
template class DisassemblerWin32<Win32X64Traits>;

}  // namespace zucchini
