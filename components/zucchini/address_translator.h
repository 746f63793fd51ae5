// Offset and RVA conversion for one image, built from translation units
// (one per section). RVAs without file bytes get offsets of their own above
// every file offset, so references to them survive patching.
#ifndef COMPONENTS_ZUCCHINI_ADDRESS_TRANSLATOR_H_
#define COMPONENTS_ZUCCHINI_ADDRESS_TRANSLATOR_H_

#include <stdint.h>

#include <vector>

#include "components/zucchini/image_utils.h"

namespace zucchini {

struct TranslationUnit {
  offset_t offset_begin;
  offset_t offset_size;
  rva_t rva_begin;
  rva_t rva_size;

  offset_t offset_end() const { return offset_begin + offset_size; }
  rva_t rva_end() const { return rva_begin + rva_size; }
  bool IsEmpty() const { return rva_size == 0; }
  bool HasDanglingRva() const { return rva_size > offset_size; }
  bool operator==(const TranslationUnit&) const = default;
};

class AddressTranslator {
 public:
  enum Status : int {
    kTranslatorOk = 0,
    kTranslatorOverflow = 1,
    kTranslatorBadOverlap = 2,
    kTranslatorBadDanglingOverlap = 3,
    kTranslatorOffsetSpaceFull = 4,
  };

  AddressTranslator();
  AddressTranslator(const AddressTranslator&) = delete;
  AddressTranslator& operator=(const AddressTranslator&) = delete;
  ~AddressTranslator();

  Status Initialize(std::vector<TranslationUnit> units);

  rva_t OffsetToRva(offset_t offset) const;
  offset_t RvaToOffset(rva_t rva) const;

  // The unit holding `offset` (or `rva`), or null.
  const TranslationUnit* OffsetToUnit(offset_t offset) const;
  const TranslationUnit* RvaToUnit(rva_t rva) const;

  offset_t dangling_offset_base() const { return dangling_offset_base_; }
  const std::vector<TranslationUnit>& units_sorted_by_offset() const {
    return units_sorted_by_offset_;
  }

 private:
  std::vector<TranslationUnit> units_sorted_by_offset_;
  std::vector<TranslationUnit> units_sorted_by_rva_;
  offset_t dangling_offset_base_ = 0;
};

// Remembers the last unit used; references come in increasing order, so
// neighbouring lookups usually hit the same unit.
class CachedOffsetToRva {
 public:
  explicit CachedOffsetToRva(const AddressTranslator& translator)
      : translator_(translator) {}
  rva_t Convert(offset_t offset);

 private:
  const AddressTranslator& translator_;
  const TranslationUnit* cached_ = nullptr;
};

class CachedRvaToOffset {
 public:
  explicit CachedRvaToOffset(const AddressTranslator& translator)
      : translator_(translator) {}
  bool IsValid(rva_t rva);
  offset_t Convert(rva_t rva);

 private:
  const AddressTranslator& translator_;
  const TranslationUnit* cached_ = nullptr;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_ADDRESS_TRANSLATOR_H_
