// References of a PE image's base-relocation table: each 2-byte entry is a
// reference from the entry to the absolute-address field it names.
#ifndef COMPONENTS_ZUCCHINI_RELOC_WIN32_H_
#define COMPONENTS_ZUCCHINI_RELOC_WIN32_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

struct RelocUnitWin32 {
  uint8_t type;
  offset_t location;
  rva_t target_rva;
  bool operator==(const RelocUnitWin32&) const = default;
};

struct RelocRegion {
  offset_t offset;
  offset_t size;
};

// Lists the block headers of the table at `region`; false for a malformed
// table.
bool ListRelocBlocks(ByteView image,
                     RelocRegion region,
                     std::vector<offset_t>* block_offsets);

class RelocRvaReaderWin32 {
 public:
  RelocRvaReaderWin32(ByteView image,
                      RelocRegion region,
                      const std::vector<offset_t>& block_offsets,
                      offset_t lo,
                      offset_t hi);

  std::optional<RelocUnitWin32> ReadNext();

 private:
  bool LoadNextBlock(offset_t position);

  ByteView image_;
  offset_t end_bound_ = 0;
  // The unread entries of the current block: [cur_, block_end_).
  offset_t cur_ = 0;
  offset_t block_end_ = 0;
  rva_t page_rva_ = 0;
};

class RelocReaderWin32 : public ReferenceReader {
 public:
  RelocReaderWin32(RelocRvaReaderWin32 rva_reader,
                   uint16_t reloc_type,
                   offset_t offset_bound,
                   const AddressTranslator& translator);
  ~RelocReaderWin32() override;

  std::optional<Reference> ReadNext() override;

 private:
  RelocRvaReaderWin32 rva_reader_;
  uint16_t reloc_type_;
  offset_t offset_bound_;
  CachedRvaToOffset rva_to_offset_;
};

class RelocWriterWin32 : public ReferenceWriter {
 public:
  RelocWriterWin32(uint16_t reloc_type,
                   MutableByteView image,
                   RelocRegion region,
                   const std::vector<offset_t>& block_offsets,
                   const AddressTranslator& translator);
  ~RelocWriterWin32() override;

  void WriteNext(Reference reference) override;

 private:
  uint16_t reloc_type_;
  MutableByteView image_;
  RelocRegion region_;
  const std::vector<offset_t>& block_offsets_;
  CachedOffsetToRva offset_to_rva_;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_RELOC_WIN32_H_
