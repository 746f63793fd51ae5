// Absolute references: little-endian fields of 4 or 8 bytes holding the
// image base plus the RVA of a target. The reader, the writer, the two
// passes that clean the list of field locations, and the walk over the
// gaps between fields that the relative-reference scan uses.
#ifndef COMPONENTS_ZUCCHINI_ABS32_UTILS_H_
#define COMPONENTS_ZUCCHINI_ABS32_UTILS_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

class AbsAddress {
 public:
  // A width of 4 needs an image base below 2^32.
  AbsAddress(uint32_t width, uint64_t image_base);

  bool Read(offset_t offset, ByteView image);
  bool Write(offset_t offset, MutableByteView image) const;
  rva_t ToRva() const;
  bool FromRva(rva_t rva);

  uint32_t width() const { return width_; }
  uint64_t value() const { return value_; }

 private:
  uint32_t width_;
  uint64_t image_base_;
  uint64_t value_;
};

// Yields {location, target RVA} for the fields in [lo, hi) that read and
// convert.
class Abs32RvaScanner {
 public:
  struct Unit {
    offset_t location;
    rva_t target_rva;
  };

  Abs32RvaScanner(ByteView image,
                  AbsAddress address,
                  const std::vector<offset_t>& locations,
                  offset_t lo,
                  offset_t hi);

  std::optional<Unit> ReadNext();

 private:
  ByteView image_;
  AbsAddress address_;
  std::vector<offset_t>::const_iterator cur_;
  std::vector<offset_t>::const_iterator end_;
};

class Abs32Reader : public ReferenceReader {
 public:
  Abs32Reader(Abs32RvaScanner scanner, const AddressTranslator& translator);
  ~Abs32Reader() override;

  std::optional<Reference> ReadNext() override;

 private:
  Abs32RvaScanner scanner_;
  CachedRvaToOffset target_rva_to_offset_;
};

class Abs32Writer : public ReferenceWriter {
 public:
  Abs32Writer(MutableByteView image,
              AbsAddress address,
              const AddressTranslator& translator);
  ~Abs32Writer() override;

  void WriteNext(Reference reference) override;

 private:
  MutableByteView image_;
  AbsAddress address_;
  CachedOffsetToRva target_offset_to_rva_;
};

// Keeps the locations whose field is an address of a translatable target;
// answers how many were removed.
size_t RemoveUntranslatableAbs32(ByteView image,
                                 AbsAddress address,
                                 const AddressTranslator& translator,
                                 std::vector<offset_t>* locations);

// Drops each location that lies within `width` bytes of the last one kept.
size_t RemoveOverlappingAbs32(uint32_t width, std::vector<offset_t>* locations);

// Sorts the locations of absolute fields found through relocations, drops
// the untranslatable and the overlapping ones with a warning for each
// kind, and gives back spare capacity.
void CleanAbs32Locations(ByteView image,
                         AbsAddress address,
                         const AddressTranslator& translator,
                         std::vector<offset_t>* locations);

// Walks the gaps of `region` (a part of `image`) between the fields at
// `locations`, which must be sorted and at least `width` apart.
class Abs32GapFinder {
 public:
  Abs32GapFinder(ByteView image,
                 ByteView region,
                 const std::vector<offset_t>& locations,
                 uint32_t width);

  bool FindNext();
  ByteView GetGap() const { return gap_; }

 private:
  const uint8_t* base_;
  const uint8_t* region_end_;
  const uint8_t* current_lo_;
  std::vector<offset_t>::const_iterator cur_;
  std::vector<offset_t>::const_iterator end_;
  uint32_t width_;
  ByteView gap_;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_ABS32_UTILS_H_
