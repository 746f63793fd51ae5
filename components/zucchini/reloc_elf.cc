/*
 * Reads and rewrites the relocation entries of an ELF image that have one given type, yielding
 * each as a reference from the entry to the word it relocates. PruneRelocSectionSpans reduces a
 * sorted list of sections to non-overlapping ones. The reader turns its [lo, hi) range into entry
 * boundaries when constructed, then ReadNext walks entry by entry and span by span, skipping
 * entries that do not qualify. The writer works on single entries and needs no span list.
 */
#include "components/zucchini/reloc_elf.h"

#include <algorithm>

#include "base/check.h"
#include "base/logging.h"

namespace zucchini {

namespace {

// The first entry boundary of `span` at or after `pos`.
uint64_t AlignUpInSpan(const RelocSectionSpan& span, uint64_t pos) {
  if (pos <= span.offset || span.entry_size == 0)
    return span.offset;
  // Rounds up to a whole number of entries: offset 0x100, entry size 8 and pos 0x10A give n = 2,
  // so 0x110.
  uint64_t n = (pos - span.offset + span.entry_size - 1) / span.entry_size;
  return span.offset + n * span.entry_size;
}

// The last span whose offset is at most `pos`, or the end.
std::vector<RelocSectionSpan>::const_iterator LastSpanAtOrBefore(
    const std::vector<RelocSectionSpan>& spans,
    uint64_t pos) {
  // upper_bound finds the first span that starts after `pos`, so the one before it is the answer;
  // the spans must be sorted by offset.
  auto it = std::upper_bound(spans.begin(), spans.end(), pos,
                             [](uint64_t value, const RelocSectionSpan& s) {
                               return value < s.offset;
                             });
  return it == spans.begin() ? spans.end() : it - 1;
}

}  // namespace

void PruneRelocSectionSpans(std::vector<RelocSectionSpan>* spans) {
  uint64_t end = 0;
  size_t kept = 0;
  for (const RelocSectionSpan& span : *spans) {
    // Compaction is done in place: `kept` never passes the span being read, so no unread span is
    // overwritten.
    if (span.size != 0 && span.offset >= end) {
      end = span.offset + span.size;
      (*spans)[kept++] = span;
    }
  }
  spans->resize(kept);
}

RelocReaderElf::RelocReaderElf(ByteView image,
                               uint32_t width,
                               uint32_t reloc_type,
                               const std::vector<RelocSectionSpan>& spans,
                               offset_t lo,
                               offset_t hi,
                               const AddressTranslator& translator)
    : image_(image),
      width_(width),
      reloc_type_(reloc_type),
      spans_(spans),
      rva_to_offset_(translator) {
  CHECK(!spans_.empty());
  cur_span_ = LastSpanAtOrBefore(spans_, lo);
  // No span starts at or before `lo`, so reading begins with the first one.
  if (cur_span_ == spans_.end())
    cur_span_ = spans_.begin();
  cur_entry_ = AlignUpInSpan(*cur_span_, lo);
  end_bound_ = hi;
  // An entry cut by `lo` is left out, while one cut by `hi` is read whole. Two ranges that meet
  // inside an entry therefore read it once, in the earlier range.
  auto hi_span = LastSpanAtOrBefore(spans_, hi);
  if (hi_span != spans_.end() && hi - hi_span->offset < hi_span->size)
    end_bound_ = AlignUpInSpan(*hi_span, hi);
}

RelocReaderElf::~RelocReaderElf() = default;

std::optional<Reference> RelocReaderElf::ReadNext() {
  while (true) {
    // Checked again after each move to another span, since that span may start beyond the bound.
    if (cur_entry_ + cur_span_->entry_size > end_bound_)
      return std::nullopt;
    // Also reached on the first call when `lo` lies in a gap after the chosen span.
    if (cur_entry_ >= cur_span_->offset + cur_span_->size) {
      ++cur_span_;
      if (cur_span_ == spans_.end())
        return std::nullopt;
      cur_entry_ = cur_span_->offset;
      continue;
    }
    const uint64_t entry = cur_entry_;
    cur_entry_ += cur_span_->entry_size;
    // Entries that do not lie wholly inside the image end the reading.
    if (!image_.covers(entry, 2 * width_) ||
        !image_.covers(entry, cur_span_->entry_size)) {
      // Leaves the position at the end bound, so that later calls stop at the first check.
      cur_span_ = spans_.end() - 1;
      cur_entry_ = end_bound_;
      return std::nullopt;
    }
    rva_t target_rva;
    if (width_ == 8) {
      uint64_t r_offset = image_.read<uint64_t>(entry);
      uint64_t r_info = image_.read<uint64_t>(entry + 8);
      // ELF64 keeps the type in the low 32 bits of r_info. Testing it first means that entries of
      // other types cause no warning below.
      if (static_cast<uint32_t>(r_info) != reloc_type_)
        continue;
      // RVAs have 32 bits here; without this check the cast would turn 0x100010300 into 0x10300, a
      // wrong but plausible target.
      if (r_offset >= (uint64_t{1} << 32)) {
        LOG(WARNING) << "Warning: Skipping r_offset whose value exceeds "
                        "32-bits.";
        continue;
      }
      target_rva = static_cast<rva_t>(r_offset);
    } else if (width_ == 4) {
      uint32_t r_offset = image_.read<uint32_t>(entry);
      uint32_t r_info = image_.read<uint32_t>(entry + 4);
      // ELF32 keeps the type in the low byte, below the symbol index: 0x0108 has type 8.
      if ((r_info & 0xFF) != reloc_type_)
        continue;
      target_rva = r_offset;
    } else {
      continue;
    }
    offset_t target = rva_to_offset_.Convert(target_rva);
    // The whole relocated word must lie in the image, not just its first byte.
    if (target == kInvalidOffset || !image_.covers(target, width_))
      continue;
    return Reference{static_cast<offset_t>(entry), target};
  }
}

RelocWriterElf::RelocWriterElf(MutableByteView image,
                               uint32_t width,
                               const AddressTranslator& translator)
    : image_(image), width_(width), offset_to_rva_(translator) {}

RelocWriterElf::~RelocWriterElf() = default;

// Replaces only r_offset, the first field of the entry, with the target's RVA; r_info keeps its
// type and symbol. A field that does not fit in the image is left alone.
void RelocWriterElf::WriteNext(Reference reference) {
  rva_t rva = offset_to_rva_.Convert(reference.target);
  if (width_ == 8 && image_.can_access<uint64_t>(reference.location))
    image_.write<uint64_t>(reference.location, rva);
  else if (width_ == 4 && image_.can_access<uint32_t>(reference.location))
    image_.write<uint32_t>(reference.location, rva);
}

}  // namespace zucchini
