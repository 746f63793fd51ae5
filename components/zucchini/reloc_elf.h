// References of an ELF image's relative relocations: each REL or RELA entry
// of the architecture's relative type is a reference from the entry to the
// word it relocates.
#ifndef COMPONENTS_ZUCCHINI_RELOC_ELF_H_
#define COMPONENTS_ZUCCHINI_RELOC_ELF_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

// One REL or RELA section of an ELF image.
struct RelocSectionSpan {
  uint64_t offset;
  uint64_t size;
  uint32_t entry_size;
  bool operator==(const RelocSectionSpan&) const = default;
};

// Keeps, in order, the non-empty spans that start at or after the end of
// the last span kept; `spans` must be sorted by offset.
void PruneRelocSectionSpans(std::vector<RelocSectionSpan>* spans);

class RelocReaderElf : public ReferenceReader {
 public:
  // `spans` must not be empty and must outlive the reader.
  RelocReaderElf(ByteView image,
                 uint32_t width,
                 uint32_t reloc_type,
                 const std::vector<RelocSectionSpan>& spans,
                 offset_t lo,
                 offset_t hi,
                 const AddressTranslator& translator);
  ~RelocReaderElf() override;

  std::optional<Reference> ReadNext() override;

 private:
  ByteView image_;
  uint32_t width_;
  uint32_t reloc_type_;
  const std::vector<RelocSectionSpan>& spans_;
  std::vector<RelocSectionSpan>::const_iterator cur_span_;
  uint64_t end_bound_;
  uint64_t cur_entry_;
  CachedRvaToOffset rva_to_offset_;
};

class RelocWriterElf : public ReferenceWriter {
 public:
  RelocWriterElf(MutableByteView image,
                 uint32_t width,
                 const AddressTranslator& translator);
  ~RelocWriterElf() override;

  void WriteNext(Reference reference) override;

 private:
  MutableByteView image_;
  uint32_t width_;
  CachedOffsetToRva offset_to_rva_;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_RELOC_ELF_H_
