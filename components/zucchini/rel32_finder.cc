/*
 * Scans code bytes for x86 and x64 instructions that carry a 32-bit displacement, and reads or
 * rewrites such displacements once their locations are known. A caller sets a region with
 * SetRegion, then loops over FindNext, which runs the virtual Scan and leaves the candidate for
 * GetRel32. Calling Accept before the next FindNext resumes the search after the displacement;
 * without it the search resumes one byte after the candidate's first opcode byte. The reader turns
 * stored displacements into target offsets, and the writer does the reverse.
 */
#include "components/zucchini/rel32_finder.h"

#include <algorithm>

#include "base/check.h"

namespace zucchini {

Rel32Finder::Rel32Finder(ByteView image, const AddressTranslator& translator)
    : image_(image), offset_to_rva_(translator) {}

Rel32Finder::~Rel32Finder() = default;

void Rel32Finder::SetRegion(ByteView region) {
  region_ = region;
  // Until FindNext finds a candidate, Accept leaves the region as it is.
  accept_it_ = region.begin();
}

bool Rel32Finder::FindNext() {
  std::optional<NextIterators> next = Scan(region_);
  if (!next) {
    // With an empty region, later FindNext calls fail too, until SetRegion supplies a new one.
    region_ = ByteView(region_.end(), 0);
    accept_it_ = region_.end();
    return false;
  }
  // The region already starts at the reject point, so a caller rejects a candidate by simply
  // calling FindNext again.
  region_ = ByteView::FromRange(next->reject, region_.end());
  accept_it_ = next->accept;
  return true;
}

void Rel32Finder::Accept() {
  region_ = ByteView::FromRange(accept_it_, region_.end());
}

Rel32Finder::NextIterators Rel32FinderIntel::SetResult(
    const uint8_t* p,
    uint32_t size,
    bool can_point_outside_section) {
  // The location is that of the displacement, not the opcode: E8 at offset 0x10 gives 0x11.
  offset_t location = static_cast<offset_t>(p + size - image_.begin());
  int32_t disp = image_.read<int32_t>(location);
  rva_t location_rva = offset_to_rva_.Convert(location);
  // Displacements count from the end of their 4 bytes. Unsigned addition wraps, so negative ones
  // work: RVA 0x1011 with -0x15 gives 0x1000.
  rel32_ = {location,
            static_cast<rva_t>(location_rva + 4 + static_cast<uint32_t>(disp)),
            can_point_outside_section};
  // A match may be data or the middle of an instruction, so a rejected one skips a single byte and
  // the next byte can still start a match.
  return {p + 1, p + size + 4};
}

std::optional<Rel32Finder::NextIterators> Rel32FinderX86::Scan(
    ByteView region) {
  const uint8_t* end = region.end();
  for (const uint8_t* p = region.begin(); p < end; ++p) {
    size_t left = static_cast<size_t>(end - p);
    // The mask matches both E8 (call) and E9 (jmp); the opcode and its displacement need 5 bytes.
    if (left >= 5 && (p[0] & 0xFE) == 0xE8)
      return SetResult(p, 1, false);
    // 0F 80 to 0F 8F are the conditional jumps with a 32-bit displacement.
    if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80)
      return SetResult(p, 2, false);
  }
  return std::nullopt;
}

std::optional<Rel32Finder::NextIterators> Rel32FinderX64::Scan(
    ByteView region) {
  const uint8_t* end = region.end();
  for (const uint8_t* p = region.begin(); p < end; ++p) {
    size_t left = static_cast<size_t>(end - p);
    if (left >= 5 && (p[0] & 0xFE) == 0xE8)
      return SetResult(p, 1, false);
    if (left >= 6) {
      // Masking with 0xC7 ignores the register field of the ModRM byte, so 0x0D passes as 0x05
      // does: both mean a RIP-relative operand. A REX prefix before the opcode does not shift the
      // location.
      if ((p[0] == 0x89 || p[0] == 0x8B || p[0] == 0x8D) &&
          (p[1] & 0xC7) == 0x05) {
        return SetResult(p, 2, true);
      }
      if (p[0] == 0xFF && (p[1] == 0x15 || p[1] == 0x25))
        return SetResult(p, 2, true);
      if (p[0] == 0x0F && (p[1] & 0xF0) == 0x80)
        return SetResult(p, 2, false);
    }
  }
  return std::nullopt;
}

Rel32ReaderX86::Rel32ReaderX86(ByteView image,
                               offset_t lo,
                               offset_t hi,
                               const std::vector<offset_t>* locations,
                               const AddressTranslator& translator)
    : image_(image),
      target_rva_to_offset_(translator),
      location_offset_to_rva_(translator),
      hi_(hi) {
  CHECK(lo <= hi);
  // The iterators point into the caller's vector, which must stay unchanged while the reader is in
  // use.
  cur_ = std::lower_bound(locations->begin(), locations->end(), lo);
  end_ = locations->end();
}

Rel32ReaderX86::~Rel32ReaderX86() = default;

std::optional<Reference> Rel32ReaderX86::ReadNext() {
  while (cur_ != end_ && *cur_ < hi_) {
    offset_t location = *cur_++;
    rva_t location_rva = location_offset_to_rva_.Convert(location);
    int32_t disp = image_.read<int32_t>(location);
    rva_t target_rva = location_rva + 4 + static_cast<uint32_t>(disp);
    offset_t target = target_rva_to_offset_.Convert(target_rva);
    // Parsing kept only translatable targets, so this holds for the image
    // the locations came from.
    if (target != kInvalidOffset)
      return Reference{location, target};
  }
  return std::nullopt;
}

Rel32WriterX86::Rel32WriterX86(MutableByteView image,
                               const AddressTranslator& translator)
    : image_(image),
      target_offset_to_rva_(translator),
      location_offset_to_rva_(translator) {}

Rel32WriterX86::~Rel32WriterX86() = default;

void Rel32WriterX86::WriteNext(Reference reference) {
  // A reference moved by an equivalence that splits its body may end past
  // the element; such a write is skipped and the checksum decides.
  if (!image_.can_access<uint32_t>(reference.location))
    return;
  rva_t target_rva = target_offset_to_rva_.Convert(reference.target);
  rva_t location_rva = location_offset_to_rva_.Convert(reference.location);
  // Inverse of the sum in ReadNext: target RVA 0x1005 and location RVA 0x1011 give -0x10, stored
  // as 0xFFFFFFF0.
  image_.write<uint32_t>(reference.location, target_rva - location_rva - 4);
}

}  // namespace zucchini
