/*
 * Turns an ELF image into lists of reference locations and hands out readers and writers over
 * them. Parse works in a fixed order: it validates the headers, builds the section classes and the
 * address translator, and cuts the image to its used length. Then it gathers relocation and code
 * sections, takes absolute locations from the relocations, and scans the code between those for
 * relative references. Each stage reads members filled by the one before, and the reader factories
 * need a completed Parse.
 */
#include "components/zucchini/disassembler_elf.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "base/logging.h"
#include "components/zucchini/abs32_utils.h"
#include "components/zucchini/rel32_finder.h"
#include "components/zucchini/rel32_finder_arm.h"

namespace zucchini {

namespace {

// Limit for the end of a section's address range, so that addresses still fit 32 bits when
// ParseElfHeaders narrows them to rva_t.
constexpr uint64_t kSectionBound = 0x7FFF0000;
constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtRela = 4;
constexpr uint32_t kShtNobits = 8;
constexpr uint32_t kShtRel = 9;
constexpr uint64_t kShfExecinstr = 4;
constexpr uint64_t kShfTls = 0x400;

// Reads a field of the ELF class: 4 bytes for class 1, 8 for class 2.
uint64_t ReadWord(ByteView image, size_t offset, bool is64) {
  return is64 ? image.read<uint64_t>(offset) : image.read<uint32_t>(offset);
}

// The caller must have checked that the entry at `at` lies in the image. Both layouts end up in
// one struct, so later code need not know the class.
ElfSection ReadSection(ByteView image, size_t at, bool is64) {
  ElfSection s;
  s.type = image.read<uint32_t>(at + 4);
  if (is64) {
    s.flags = image.read<uint64_t>(at + 8);
    s.addr = image.read<uint64_t>(at + 16);
    s.offset = image.read<uint64_t>(at + 24);
    s.size = image.read<uint64_t>(at + 32);
    s.entsize = image.read<uint64_t>(at + 56);
  } else {
    s.flags = image.read<uint32_t>(at + 8);
    s.addr = image.read<uint32_t>(at + 12);
    s.offset = image.read<uint32_t>(at + 16);
    s.size = image.read<uint32_t>(at + 20);
    s.entsize = image.read<uint32_t>(at + 36);
  }
  return s;
}

// The table of `count` entries at `offset`, or false when it does not fit;
// an offset past the image is taken as the image size.
bool TableFits(uint64_t image_size,
               uint64_t offset,
               uint64_t count,
               uint64_t entry_size,
               uint64_t* end) {
  // Clamping keeps the subtraction below from wrapping. In an image of 1000 bytes, 10 entries of
  // 40 bytes at offset 700 need 400 bytes and fail, as only 300 are left.
  offset = std::min(offset, image_size);
  uint64_t bytes = count * entry_size;
  if (bytes > image_size - offset)
    return false;
  *end = offset + bytes;
  return true;
}

}  // namespace

// Returns 0 for a section out of bounds, which makes ParseElfHeaders reject the file, and
// otherwise SectionClass bits. Each size is compared with limit - start, after start <= limit is
// known, so huge 64-bit fields cannot wrap: offset 0x1F00 and size 0x200 in an image of 0x2000
// bytes fail because 0x200 > 0x100.
int ClassifySection(const ElfSection& section, uint64_t image_size) {
  if (section.addr > kSectionBound ||
      section.size > kSectionBound - section.addr) {
    return 0;
  }
  // A kShtNobits section takes no bytes in the file, so its offset may lie past the end of the
  // image.
  const uint64_t limit =
      section.type == kShtNobits ? kSectionBound : image_size;
  if (section.offset > limit || section.size > limit - section.offset)
    return 0;
  // An empty section or one at address 0 is accepted, but it gets no translation unit, is not
  // scanned and does not count toward the kept length.
  if (section.size == 0 || section.addr == 0)
    return kSectionSane;
  if (section.type == kShtNobits) {
    // Thread-local zero data can share its addresses with the sections that follow it, so mapping
    // it could make translation ambiguous.
    if (section.offset == 0 || (section.flags & kShfTls))
      return kSectionSane;
    return kSectionSane | kSectionMapped;
  }
  return kSectionSane | kSectionMapped | kSectionSized | kSectionScannable;
}

template <class Traits>
std::unique_ptr<Disassembler> DisassemblerElf<Traits>::Create() {
  return std::make_unique<DisassemblerElf<Traits>>();
}

template <class Traits>
DisassemblerElf<Traits>::DisassemblerElf() = default;

template <class Traits>
DisassemblerElf<Traits>::~DisassemblerElf() = default;

template <class Traits>
bool DisassemblerElf<Traits>::CheckElfImage(ByteView image) {
  // The literal is split because E is a hex digit and would be read as part of the \x7F escape.
  // The size test comes first so that the fixed-offset reads stay inside the image.
  if (image.size() < kSizes.header || memcmp(image.begin(),
                                             "\x7F"
                                             "ELF",
                                             4) != 0) {
    return false;
  }
  // Wants little-endian data, version 1, an executable or shared object (type 2 or 3), and the
  // section entry size that ReadSection's offsets assume.
  const bool is64 = Traits::kClass == 2;
  return image[4] == Traits::kClass && image[5] == 1 && image[6] == 1 &&
         (image.read<uint16_t>(16) == 2 || image.read<uint16_t>(16) == 3) &&
         image.read<uint32_t>(20) == 1 &&
         image.read<uint16_t>(18) == Traits::kMachine &&
         image.read<uint16_t>(is64 ? 58 : 46) == kSizes.section_header;
}

// The groups store plain function pointers, so the lambdas capture nothing and receive the
// disassembler as an argument; it must be of this very instantiation for the cast to hold.
// Position and type tag have to agree.
template <class Traits>
std::vector<ReferenceGroup> DisassemblerElf<Traits>::GetReferenceGroups()
    const {
  using Self = DisassemblerElf<Traits>;
  std::vector<ReferenceGroup> groups = {
      {{Traits::kVaWidth, 0, 0},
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
  };
  if constexpr (!kIsArm) {
    groups.push_back({{4, 2, 2},
                      [](Disassembler* d, offset_t lo, offset_t hi) {
                        return static_cast<Self*>(d)->MakeRel32Reader(lo, hi);
                      },
                      [](Disassembler* d, MutableByteView image) {
                        return static_cast<Self*>(d)->MakeRel32Writer(image);
                      }});
  } else {
    // The null pointer only carries the type Kind and is never dereferenced. The calls below must
    // follow the numeric order of Kind::kind, since the tag is kind + 2: kind 3 gets tag 5 and
    // must stand at position 5. All kinds share pool 2.
    auto add = [&groups]<class Kind>(Kind*) {
      groups.push_back(
          {{Kind::code_size, static_cast<uint8_t>(Kind::kind + 2), 2},
           [](Disassembler* d, offset_t lo, offset_t hi) {
             return static_cast<Self*>(d)->template MakeArmReader<Kind>(lo, hi);
           },
           [](Disassembler* d, MutableByteView image) {
             return static_cast<Self*>(d)->template MakeArmWriter<Kind>(image);
           },
           [](Disassembler*, ByteView first,
              ByteView second) -> std::unique_ptr<ReferenceMixer> {
             return std::make_unique<ArmRel32Mixer<Kind>>(first, second);
           }});
    };
    if constexpr (Traits::kExeType == kExeElfArm32) {
      add(static_cast<ArmBranch24*>(nullptr));
      add(static_cast<ThumbBranch8*>(nullptr));
      add(static_cast<ThumbBranch11*>(nullptr));
      add(static_cast<ThumbBranch20*>(nullptr));
      add(static_cast<ThumbBranch24*>(nullptr));
    } else {
      add(static_cast<A64Branch14*>(nullptr));
      add(static_cast<A64Branch19*>(nullptr));
      add(static_cast<A64Branch26*>(nullptr));
    }
  }
  return groups;
}

template <class Traits>
bool DisassemblerElf<Traits>::Parse(ByteView image) {
  image_ = image;
  if (!ParseElfHeaders())
    return false;
  ParseElfSections();
  return true;
}

template <class Traits>
bool DisassemblerElf<Traits>::ParseElfHeaders() {
  const bool is64 = Traits::kClass == 2;
  const uint64_t image_size = image_.size();
  if (image_size >= (uint64_t{1} << 32) || !CheckElfImage(image_))
    return false;

  const uint64_t shoff = ReadWord(image_, is64 ? 40 : 32, is64);
  const uint16_t shnum = image_.read<uint16_t>(is64 ? 60 : 48);
  const uint64_t phoff = ReadWord(image_, is64 ? 32 : 28, is64);
  const uint16_t phnum = image_.read<uint16_t>(is64 ? 56 : 44);
  const uint16_t shstrndx = image_.read<uint16_t>(is64 ? 62 : 50);

  // The furthest end seen so far among the header tables, segments and sized sections; the image
  // is finally cut to it.
  uint64_t estimate = 0;
  if (!TableFits(image_size, shoff, shnum, kSizes.section_header, &estimate))
    return false;
  uint64_t ph_end = 0;
  if (!TableFits(image_size, phoff, phnum, kSizes.program_header, &ph_end))
    return false;
  estimate = std::max(estimate, ph_end);
  const uint64_t sh_table = std::min(shoff, image_size);
  const uint64_t ph_table = std::min(phoff, image_size);

  sections_.clear();
  sections_.reserve(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    sections_.push_back(ReadSection(
        image_, sh_table + uint64_t{i} * kSizes.section_header, is64));
  }

  if (shstrndx >= shnum)
    return false;
  const ElfSection& names = sections_[shstrndx];
  // ClassifySection has not run yet, so the range is tested here before the last byte is read.
  // That byte must be zero, so that the last name is terminated.
  if (names.size != 0) {
    if (names.offset > image_size || names.size > image_size - names.offset ||
        image_[names.offset + names.size - 1] != 0) {
      return false;
    }
  }

  for (uint16_t i = 0; i < phnum; ++i) {
    const size_t at = ph_table + uint64_t{i} * kSizes.program_header;
    const uint64_t p_offset = ReadWord(image_, at + (is64 ? 8 : 4), is64);
    const uint64_t p_filesz = ReadWord(image_, at + (is64 ? 32 : 16), is64);
    if (p_offset > UINT64_MAX - p_filesz || p_offset > image_size ||
        p_filesz > image_size - p_offset) {
      return false;
    }
    if (is64 && (p_offset >= (uint64_t{1} << 32) ||
                 p_offset + p_filesz >= (uint64_t{1} << 32))) {
      return false;
    }
    estimate = std::max(estimate, p_offset + p_filesz);
  }

  std::vector<TranslationUnit> units;
  section_classes_.clear();
  for (const ElfSection& section : sections_) {
    int section_class = ClassifySection(section, image_size);
    section_classes_.push_back(section_class);
    if (!(section_class & kSectionSane))
      return false;
    // The section address serves directly as the RVA, and a mapped section translates linearly:
    // with offset 0x1000 and address 0x5000, offset 0x1020 corresponds to RVA 0x5020.
    if (section_class & kSectionMapped) {
      units.push_back({static_cast<offset_t>(section.offset),
                       static_cast<offset_t>(section.size),
                       static_cast<rva_t>(section.addr),
                       static_cast<rva_t>(section.size)});
    }
    if (section_class & kSectionSized)
      estimate = std::max(estimate, section.offset + section.size);
  }
  if (translator_.Initialize(std::move(units)) !=
      AddressTranslator::kTranslatorOk) {
    return false;
  }
  // Comes last because the checks above measure against the full size. Each counted range was
  // found to end within it, so this never lengthens the image.
  image_.shrink(estimate);
  return true;
}

template <class Traits>
void DisassemblerElf<Traits>::ParseElfSections() {
  CollectSectionsOfInterest();
  CollectAbs32Locations();
  for (size_t index : exec_sections_)
    ScanExecSection(sections_[index]);
  // Sorted once the scan ends; duplicates are kept.
  for (std::vector<offset_t>& list : rel32_locations_) {
    std::sort(list.begin(), list.end());
    list.shrink_to_fit();
  }
}

template <class Traits>
void DisassemblerElf<Traits>::CollectSectionsOfInterest() {
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (!(section_classes_[i] & kSectionScannable))
      continue;
    const ElfSection& s = sections_[i];
    if (s.type == kShtRela || s.type == kShtRel) {
      uint32_t entry_size = s.type == kShtRela ? kSizes.rela : kSizes.rel;
      if (s.entsize == entry_size)
        reloc_spans_.push_back({s.offset, s.size, entry_size});
    } else if (s.type == kShtProgbits && (s.flags & kShfExecinstr)) {
      exec_sections_.push_back(i);
    }
  }
  // Of spans with the same offset the larger comes first; the pruning below gets the list in this
  // order.
  std::sort(reloc_spans_.begin(), reloc_spans_.end(),
            [](const RelocSectionSpan& a, const RelocSectionSpan& b) {
              if (a.offset != b.offset)
                return a.offset < b.offset;
              return a.size > b.size;
            });
  PruneRelocSectionSpans(&reloc_spans_);
  // The binary search in IsOffsetInExecSection depends on this order by offset.
  std::sort(exec_sections_.begin(), exec_sections_.end(),
            [this](size_t a, size_t b) {
              return sections_[a].offset < sections_[b].offset;
            });
}

// A relocation's target is itself a place that holds an absolute address, so the targets of the
// first family become the locations of the second. The raw list follows relocation order until
// CleanAbs32Locations edits it in place.
template <class Traits>
void DisassemblerElf<Traits>::CollectAbs32Locations() {
  std::unique_ptr<ReferenceReader> relocs = MakeRelocReader(0, size());
  while (std::optional<Reference> ref = relocs->ReadNext())
    abs32_locations_.push_back(ref->target);
  CleanAbs32Locations(image_, AbsAddress(Traits::kVaWidth, 0), translator_,
                      &abs32_locations_);
}

// Decides by statistics: ARM code usually has the condition 1110 (always) in the top four bits of
// its words, which Thumb code does not. Below 40 % of such words the section counts as Thumb-2: 3
// of 10 gives 4 > 3, true, while 4 of 10 gives 4 > 4, false.
template <class Traits>
bool DisassemblerElf<Traits>::IsThumb2Section(const ElfSection& section) const {
  // ARM instructions are aligned 4-byte words, so any other address or size settles it without a
  // scan or a log line.
  if (section.addr % 4 || section.size % 4)
    return true;
  ByteView bytes = image_.sub(section.offset, section.size);
  uint64_t total = bytes.size() / 4, always = 0;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    if ((bytes.read<uint32_t>(i) >> 28) == 0xE)
      ++always;
  }
  char percent[32];
  snprintf(percent, sizeof(percent), "%.2f",
           total ? always * 100.0 / total : 0.0);
  LOG(INFO) << "Section scan: " << always << " / " << total << " => " << percent
            << "%";
  return 0.4 * total > always;
}

// upper_bound finds the first section starting past `offset`; the one before it is tested. With
// sections at 0x1000 (size 0x200) and 0x3000, offset 0x1300 picks the first and fails, as 0x300 is
// not below 0x200.
template <class Traits>
bool DisassemblerElf<Traits>::IsOffsetInExecSection(offset_t offset) const {
  auto it = std::upper_bound(exec_sections_.begin(), exec_sections_.end(),
                             offset, [this](offset_t value, size_t index) {
                               return value < sections_[index].offset;
                             });
  if (it == exec_sections_.begin())
    return false;
  const ElfSection& s = sections_[*(it - 1)];
  return offset - s.offset < s.size;
}

// Searches only the gaps between absolute references, whose bytes are addresses and not
// instructions. Candidates whose target fails a check are passed over without Accept() and are not
// recorded.
template <class Traits>
void DisassemblerElf<Traits>::ScanExecSection(const ElfSection& section) {
  // Scannable sections lie inside the kept image.
  ByteView region = image_.sub(section.offset, section.size);
  const uint64_t rva_begin = section.addr;
  const uint64_t rva_end = section.addr + section.size;
  Abs32GapFinder gaps(image_, region, abs32_locations_, Traits::kVaWidth);
  if constexpr (!kIsArm) {
    using Finder = std::conditional_t<Traits::kExeType == kExeElfX86,
                                      Rel32FinderX86, Rel32FinderX64>;
    Finder finder(image_, translator_);
    CachedRvaToOffset checker(translator_);
    while (gaps.FindNext()) {
      finder.SetRegion(gaps.GetGap());
      while (finder.FindNext()) {
        const Rel32FinderIntel::Result& rel32 = finder.GetRel32();
        if (!checker.IsValid(rel32.target_rva))
          continue;
        // Without this flag the target must stay in the scanned section, end excluded: for address
        // 0x1000 and size 0x100, 0x10FF passes and 0x1100 is dropped.
        if (!rel32.can_point_outside_section &&
            (rel32.target_rva < rva_begin || rel32.target_rva >= rva_end)) {
          continue;
        }
        finder.Accept();
        rel32_locations_[0].push_back(rel32.location);
      }
    }
  } else {
    std::unique_ptr<Rel32FinderArm> finder;
    if constexpr (Traits::kExeType == kExeElfArm32) {
      finder = std::make_unique<Rel32FinderArm32>(
          image_, translator_,
          IsThumb2Section(section) ? Rel32FinderArm32::Mode::kThumb2
                                   : Rel32FinderArm32::Mode::kArm);
    } else {
      finder = std::make_unique<Rel32FinderArm64>(image_, translator_);
    }
    CachedRvaToOffset rva_to_offset(translator_);
    while (gaps.FindNext()) {
      finder->SetRegion(gaps.GetGap());
      while (finder->FindNext()) {
        const Rel32FinderArm::Result& rel32 = finder->GetRel32();
        offset_t target = rva_to_offset.Convert(rel32.target_rva);
        // A branch must lead to code, but any executable section will do, not just the scanned
        // one.
        if (target == kInvalidOffset || !IsOffsetInExecSection(target))
          continue;
        finder->Accept();
        // MakeArmReader picks its list by the same number, so each list holds a single branch
        // kind.
        rel32_locations_[rel32.kind].push_back(rel32.location);
      }
    }
  }
}

template <class Traits>
std::unique_ptr<ReferenceReader> DisassemblerElf<Traits>::MakeRelocReader(
    offset_t lo,
    offset_t hi) {
  if (reloc_spans_.empty())
    return std::make_unique<EmptyReferenceReader>();
  return std::make_unique<RelocReaderElf>(image_, Traits::kVaWidth,
                                          Traits::kRelativeType, reloc_spans_,
                                          lo, hi, translator_);
}

template <class Traits>
std::unique_ptr<ReferenceWriter> DisassemblerElf<Traits>::MakeRelocWriter(
    MutableByteView image) {
  return std::make_unique<RelocWriterElf>(image, Traits::kVaWidth, translator_);
}

template <class Traits>
std::unique_ptr<ReferenceReader> DisassemblerElf<Traits>::MakeAbs32Reader(
    offset_t lo,
    offset_t hi) {
  Abs32RvaScanner scanner(image_, AbsAddress(Traits::kVaWidth, 0),
                          abs32_locations_, lo, hi);
  return std::make_unique<Abs32Reader>(scanner, translator_);
}

template <class Traits>
std::unique_ptr<ReferenceWriter> DisassemblerElf<Traits>::MakeAbs32Writer(
    MutableByteView image) {
  return std::make_unique<Abs32Writer>(image, AbsAddress(Traits::kVaWidth, 0),
                                       translator_);
}

template <class Traits>
std::unique_ptr<ReferenceReader> DisassemblerElf<Traits>::MakeRel32Reader(
    offset_t lo,
    offset_t hi) {
  // The reader gets a pointer to the list, so it must not outlive this object.
  return std::make_unique<Rel32ReaderX86>(image_, lo, hi, &rel32_locations_[0],
                                          translator_);
}

template <class Traits>
std::unique_ptr<ReferenceWriter> DisassemblerElf<Traits>::MakeRel32Writer(
    MutableByteView image) {
  return std::make_unique<Rel32WriterX86>(image, translator_);
}

template <class Traits>
template <class Kind>
std::unique_ptr<ReferenceReader> DisassemblerElf<Traits>::MakeArmReader(
    offset_t lo,
    offset_t hi) {
  return std::make_unique<ArmRel32Reader<Kind>>(
      translator_, image_, rel32_locations_[Kind::kind], lo, hi);
}

template <class Traits>
template <class Kind>
std::unique_ptr<ReferenceWriter> DisassemblerElf<Traits>::MakeArmWriter(
    MutableByteView image) {
  return std::make_unique<ArmRel32Writer<Kind>>(image, translator_);
}

// The member definitions stand in this source file, so these instantiations supply the code that
// the header's extern declarations promise. A new architecture needs a line in both places.
template class DisassemblerElf<ElfX86Traits>;
template class DisassemblerElf<ElfX64Traits>;
template class DisassemblerElf<ElfArm32Traits>;
template class DisassemblerElf<ElfArm64Traits>;

}  // namespace zucchini
