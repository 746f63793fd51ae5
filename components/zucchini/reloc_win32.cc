/*
 * Walks the base-relocation table of a PE image, a run of blocks that each have an 8-byte header
 * (page RVA, block size) followed by 2-byte entries. ListRelocBlocks checks the table and collects
 * the block offsets, which the raw reader uses to find its starting block and the writer to find
 * the block of an entry. RelocRvaReaderWin32 decodes entries of any type within [lo, hi), and
 * RelocReaderWin32 narrows them to one type with a usable target. The writer re-encodes a target
 * relative to the page of its block.
 */
#include "components/zucchini/reloc_win32.h"

#include <stdio.h>

#include <algorithm>

#include "base/check.h"
#include "base/logging.h"

namespace zucchini {

bool ListRelocBlocks(ByteView image,
                     RelocRegion region,
                     std::vector<offset_t>* block_offsets) {
  CHECK(region.size < kOffsetBound);
  CHECK(image.covers(region.offset, region.size));
  block_offsets->clear();
  offset_t pos = region.offset;
  const offset_t end = region.offset + region.size;
  while (end - pos >= 8) {
    block_offsets->push_back(pos);
    uint32_t block_size = image.read<uint32_t>(pos + 4);
    // The minimum of 8 guarantees progress, and the last test keeps `pos` from passing `end`. On
    // failure the list still holds the blocks seen so far, including the bad one.
    if (block_size < 8 || block_size % 4 != 0 || block_size > end - pos)
      return false;
    pos += block_size;
  }
  // Fewer than 8 bytes left over cannot form a header, so such a table is malformed.
  return pos == end;
}

RelocRvaReaderWin32::RelocRvaReaderWin32(
    ByteView image,
    RelocRegion region,
    const std::vector<offset_t>& block_offsets,
    offset_t lo,
    offset_t hi)
    : image_(image) {
  CHECK(lo <= hi);
  const offset_t region_end = region.offset + region.size;
  lo = std::clamp(lo, region.offset, region_end);
  hi = std::clamp(hi, region.offset, region_end);
  end_bound_ = hi;
  // An empty current block whose successor would start at the end bound,
  // where no block can load.
  cur_ = block_end_ = hi;
  if (block_offsets.empty())
    return;
  // Picks the last block that starts at or before `lo`, or the first block if there is none; the
  // offsets must be sorted.
  auto it = std::upper_bound(block_offsets.begin(), block_offsets.end(), lo);
  if (it != block_offsets.begin())
    --it;
  if (LoadNextBlock(*it) && cur_ < lo) {
    // Entries lie at even distances from the block's first one, so an entry cut by `lo` is
    // skipped: 3 bytes in becomes 4. If `lo` is inside the header, nothing is skipped.
    offset_t skip = ((lo - cur_ + 1) / 2) * 2;
    cur_ = std::min(cur_ + skip, block_end_);
  }
}

bool RelocRvaReaderWin32::LoadNextBlock(offset_t position) {
  // Needs room for the header and at least one entry before the bound. Comparing first keeps the
  // unsigned subtraction from wrapping.
  if (position > end_bound_ || end_bound_ - position < 10)
    return false;
  rva_t page_rva = image_.read<uint32_t>(position);
  uint32_t block_size = image_.read<uint32_t>(position + 4);
  if (block_size < 8 || block_size % 2 != 0 ||
      !image_.covers(position, block_size)) {
    return false;
  }
  // The fields change only after all checks pass, so a failed load leaves the reader where it was
  // and later calls fail again.
  page_rva_ = page_rva;
  cur_ = position + 8;
  block_end_ = position + block_size;
  return true;
}

std::optional<RelocUnitWin32> RelocRvaReaderWin32::ReadNext() {
  // A loop rather than a single test, since a block may consist of a header alone.
  while (block_end_ - cur_ < 2) {
    if (!LoadNextBlock(block_end_))
      return std::nullopt;
  }
  // The current block may extend past the bound; an entry cut by it is not returned.
  if (cur_ > end_bound_ || end_bound_ - cur_ < 2)
    return std::nullopt;
  uint16_t entry = image_.read<uint16_t>(cur_);
  // The top 4 bits are the type and the low 12 the offset in the page: 0x3A10 on page 0x1000 gives
  // type 3 and RVA 0x1A10.
  RelocUnitWin32 unit{static_cast<uint8_t>(entry >> 12), cur_,
                      page_rva_ + (entry & 0xFFFu)};
  cur_ += 2;
  return unit;
}

RelocReaderWin32::RelocReaderWin32(RelocRvaReaderWin32 rva_reader,
                                   uint16_t reloc_type,
                                   offset_t offset_bound,
                                   const AddressTranslator& translator)
    : rva_reader_(rva_reader),
      reloc_type_(reloc_type),
      offset_bound_(offset_bound),
      rva_to_offset_(translator) {}

RelocReaderWin32::~RelocReaderWin32() = default;

std::optional<Reference> RelocReaderWin32::ReadNext() {
  while (std::optional<RelocUnitWin32> unit = rva_reader_.ReadNext()) {
    if (unit->type != reloc_type_)
      continue;
    offset_t target = rva_to_offset_.Convert(unit->target_rva);
    // Entries whose target has no file offset, or one at or beyond the bound, are passed over
    // without ending the reading.
    if (target == kInvalidOffset || target >= offset_bound_)
      continue;
    return Reference{unit->location, target};
  }
  return std::nullopt;
}

// Keeps a reference to `block_offsets`, so the vector must outlive the writer.
RelocWriterWin32::RelocWriterWin32(uint16_t reloc_type,
                                   MutableByteView image,
                                   RelocRegion region,
                                   const std::vector<offset_t>& block_offsets,
                                   const AddressTranslator& translator)
    : reloc_type_(reloc_type),
      image_(image),
      region_(region),
      block_offsets_(block_offsets),
      offset_to_rva_(translator) {}

RelocWriterWin32::~RelocWriterWin32() = default;

void RelocWriterWin32::WriteNext(Reference reference) {
  auto it = std::upper_bound(block_offsets_.begin(), block_offsets_.end(),
                             reference.location);
  // A location before the first block belongs to no block and has no page to be encoded against.
  if (it == block_offsets_.begin())
    return;
  --it;
  if (!image_.can_access<uint32_t>(*it) ||
      !image_.can_access<uint16_t>(reference.location)) {
    return;
  }
  // Read from the image being written, so the block header must already hold its final page RVA.
  rva_t page_rva = image_.read<uint32_t>(*it);
  rva_t target_rva = offset_to_rva_.Convert(reference.target);
  uint32_t within = (target_rva - page_rva) & 0xFFFu;
  // An entry reaches only 4 KiB from its page RVA. With page 0x1000, target 0x1A10 fits, but
  // 0x2A10 also masks to 0xA10 and the sum 0x1A10 exposes the mismatch.
  if (page_rva + within != target_rva) {
    // Eight hex digits and the terminating null.
    char location[9];
    snprintf(location, sizeof(location), "%08X", reference.location);
    LOG(ERROR) << "Invalid RVA at " << location << ".";
    return;
  }
  // Type 3 and offset 0xA10 combine to 0x3A10, the form that ReadNext splits.
  image_.write<uint16_t>(reference.location,
                         static_cast<uint16_t>((reloc_type_ << 12) | within));
}

}  // namespace zucchini
