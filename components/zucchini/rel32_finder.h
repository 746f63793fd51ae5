// Relative references are listed nowhere in an executable, so they are
// found by scanning code gaps for opcodes followed by a 32-bit
// displacement. The finder framework, the x86 and x64 scanners, and the
// reader and writer of x86/x64 relative references.
#ifndef COMPONENTS_ZUCCHINI_REL32_FINDER_H_
#define COMPONENTS_ZUCCHINI_REL32_FINDER_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "components/zucchini/address_translator.h"
#include "components/zucchini/buffer_view.h"
#include "components/zucchini/disassembler.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

class Rel32Finder {
 public:
  // Where scanning resumes when the candidate is rejected or accepted.
  struct NextIterators {
    const uint8_t* reject;
    const uint8_t* accept;
  };

  Rel32Finder(ByteView image, const AddressTranslator& translator);
  Rel32Finder(const Rel32Finder&) = delete;
  Rel32Finder& operator=(const Rel32Finder&) = delete;
  virtual ~Rel32Finder();

  void SetRegion(ByteView region);
  bool FindNext();
  void Accept();

 protected:
  virtual std::optional<NextIterators> Scan(ByteView region) = 0;

  ByteView image_;
  CachedOffsetToRva offset_to_rva_;

 private:
  ByteView region_;
  const uint8_t* accept_it_ = nullptr;
};

// Candidates of the x86 and x64 scanners.
class Rel32FinderIntel : public Rel32Finder {
 public:
  struct Result {
    offset_t location;
    rva_t target_rva;
    bool can_point_outside_section;
  };

  using Rel32Finder::Rel32Finder;

  const Result& GetRel32() const { return rel32_; }

 protected:
  // Records the candidate whose opcode of `size` bytes starts at `p`.
  NextIterators SetResult(const uint8_t* p,
                          uint32_t size,
                          bool can_point_outside_section);

  Result rel32_{};
};

class Rel32FinderX86 : public Rel32FinderIntel {
 public:
  using Rel32FinderIntel::Rel32FinderIntel;

 private:
  std::optional<NextIterators> Scan(ByteView region) override;
};

class Rel32FinderX64 : public Rel32FinderIntel {
 public:
  using Rel32FinderIntel::Rel32FinderIntel;

 private:
  std::optional<NextIterators> Scan(ByteView region) override;
};

// Reads the relative references at the sorted `locations` in [lo, hi).
class Rel32ReaderX86 : public ReferenceReader {
 public:
  Rel32ReaderX86(ByteView image,
                 offset_t lo,
                 offset_t hi,
                 const std::vector<offset_t>* locations,
                 const AddressTranslator& translator);
  ~Rel32ReaderX86() override;

  std::optional<Reference> ReadNext() override;

 private:
  ByteView image_;
  CachedRvaToOffset target_rva_to_offset_;
  CachedOffsetToRva location_offset_to_rva_;
  offset_t hi_;
  std::vector<offset_t>::const_iterator cur_;
  std::vector<offset_t>::const_iterator end_;
};

class Rel32WriterX86 : public ReferenceWriter {
 public:
  Rel32WriterX86(MutableByteView image, const AddressTranslator& translator);
  ~Rel32WriterX86() override;

  void WriteNext(Reference reference) override;

 private:
  MutableByteView image_;
  CachedOffsetToRva target_offset_to_rva_;
  CachedOffsetToRva location_offset_to_rva_;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_REL32_FINDER_H_
