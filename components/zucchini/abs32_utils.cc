/*
 * Converts between absolute address fields in an image and the offsets they refer to, and tidies
 * the list of where those fields lie. Reading goes from location to stored value to RVA in
 * Abs32RvaScanner, then to a target offset in Abs32Reader; Abs32Writer runs the path backwards.
 * AbsAddress carries the value between the steps, so Read or FromRva comes before ToRva or Write.
 * The scanner and the gap finder keep iterators into the caller's location vector, which must be
 * sorted and outlive them.
 */
#include "components/zucchini/abs32_utils.h"

#include <algorithm>

#include "base/check.h"
#include "base/logging.h"

namespace zucchini {

AbsAddress::AbsAddress(uint32_t width, uint64_t image_base)
    : width_(width), image_base_(image_base), value_(image_base) {
  CHECK(width_ == 4 || width_ == 8);
  CHECK(width_ == 8 || image_base_ < (uint64_t{1} << 32));
}

bool AbsAddress::Read(offset_t offset, ByteView image) {
  // Testing the offset first keeps the subtraction from wrapping. With 0x200 bytes and a width of
  // 4, 0x1FC is the last offset accepted.
  if (offset >= image.size() || image.size() - offset < width_)
    return false;
  value_ =
      width_ == 4 ? image.read<uint32_t>(offset) : image.read<uint64_t>(offset);
  return true;
}

bool AbsAddress::Write(offset_t offset, MutableByteView image) const {
  if (offset >= image.size() || image.size() - offset < width_)
    return false;
  if (width_ == 4)
    image.write<uint32_t>(offset, static_cast<uint32_t>(value_));
  else
    image.write<uint64_t>(offset, value_);
  return true;
}

rva_t AbsAddress::ToRva() const {
  if (value_ < image_base_)
    return kInvalidRva;
  uint64_t rva = value_ - image_base_;
  return rva < kOffsetBound ? static_cast<rva_t>(rva) : kInvalidRva;
}

bool AbsAddress::FromRva(rva_t rva) {
  if (rva > kOffsetBound - 1)
    return false;
  uint64_t sum = image_base_ + rva;
  // Cutting the sum to 32 bits makes an overflow show up as a value below the base: 0xFFFFF000 +
  // 0x1000 becomes 0, which is refused. For 8 bytes the 64-bit addition wraps by itself and the
  // same test catches it.
  if (width_ == 4)
    sum &= 0xFFFFFFFFull;
  if (sum < image_base_)
    return false;
  value_ = sum;
  return true;
}

Abs32RvaScanner::Abs32RvaScanner(ByteView image,
                                 AbsAddress address,
                                 const std::vector<offset_t>& locations,
                                 offset_t lo,
                                 offset_t hi)
    : image_(image), address_(address) {
  CHECK(lo <= hi);
  cur_ = std::lower_bound(locations.begin(), locations.end(), lo);
  end_ = std::lower_bound(cur_, locations.end(), hi);
  // A range edge inside a field is tolerated: patch equivalences need not
  // respect field boundaries, and every read below is bounds-checked.
}

std::optional<Abs32RvaScanner::Unit> Abs32RvaScanner::ReadNext() {
  while (cur_ != end_) {
    offset_t location = *cur_++;
    if (!address_.Read(location, image_))
      continue;
    rva_t rva = address_.ToRva();
    if (rva != kInvalidRva)
      return Unit{location, rva};
  }
  return std::nullopt;
}

Abs32Reader::Abs32Reader(Abs32RvaScanner scanner,
                         const AddressTranslator& translator)
    : scanner_(scanner), target_rva_to_offset_(translator) {}

Abs32Reader::~Abs32Reader() = default;

std::optional<Reference> Abs32Reader::ReadNext() {
  while (std::optional<Abs32RvaScanner::Unit> unit = scanner_.ReadNext()) {
    offset_t target = target_rva_to_offset_.Convert(unit->target_rva);
    if (target != kInvalidOffset)
      return Reference{unit->location, target};
  }
  return std::nullopt;
}

Abs32Writer::Abs32Writer(MutableByteView image,
                         AbsAddress address,
                         const AddressTranslator& translator)
    : image_(image), address_(address), target_offset_to_rva_(translator) {}

Abs32Writer::~Abs32Writer() = default;

void Abs32Writer::WriteNext(Reference reference) {
  rva_t rva = target_offset_to_rva_.Convert(reference.target);
  if (rva == kInvalidRva)
    return;
  // A refused RVA leaves the value formed last, as the field must get some
  // address of the right width.
  address_.FromRva(rva);
  address_.Write(reference.location, image_);
}

size_t RemoveUntranslatableAbs32(ByteView image,
                                 AbsAddress address,
                                 const AddressTranslator& translator,
                                 std::vector<offset_t>* locations) {
  // The scanner reads the same vector that the loop overwrites. This works because `kept` never
  // passes the scanner's position, so each write lands on an entry already read; the resize has to
  // wait until the loop is over. Locations at or past the image's end fall outside the range and
  // are removed too.
  Abs32RvaScanner scanner(image, address, *locations, 0,
                          static_cast<offset_t>(image.size()));
  Abs32Reader reader(scanner, translator);
  size_t kept = 0;
  while (std::optional<Reference> ref = reader.ReadNext())
    (*locations)[kept++] = ref->location;
  size_t removed = locations->size() - kept;
  locations->resize(kept);
  return removed;
}

size_t RemoveOverlappingAbs32(uint32_t width,
                              std::vector<offset_t>* locations) {
  if (locations->size() <= 1)
    return 0;
  size_t kept = 1;
  for (size_t i = 1; i < locations->size(); ++i) {
    // Distance is measured from the last location kept, not from the previous entry: with a width
    // of 8, {0, 6, 9} loses 6 but keeps 9.
    offset_t last = (*locations)[kept - 1];
    if ((*locations)[i] >= last && (*locations)[i] - last >= width) {
      (*locations)[kept++] = (*locations)[i];
    }
  }
  size_t removed = locations->size() - kept;
  locations->resize(kept);
  return removed;
}

void CleanAbs32Locations(ByteView image,
                         AbsAddress address,
                         const AddressTranslator& translator,
                         std::vector<offset_t>* locations) {
  // Sorting comes first because both passes rely on it. Untranslatable entries go before the
  // overlap pass, or a bogus location could push out a valid one that starts inside its field.
  std::sort(locations->begin(), locations->end());
  size_t untranslatable =
      RemoveUntranslatableAbs32(image, address, translator, locations);
  if (untranslatable) {
    LOG(WARNING) << "Removed " << untranslatable
                 << " untranslatable abs32 references.";
  }
  size_t overlapping = RemoveOverlappingAbs32(address.width(), locations);
  if (overlapping) {
    LOG(WARNING) << "Removed " << overlapping
                 << " abs32 references with overlapping bodies.";
  }
  locations->shrink_to_fit();
}

Abs32GapFinder::Abs32GapFinder(ByteView image,
                               ByteView region,
                               const std::vector<offset_t>& locations,
                               uint32_t width)
    : base_(image.begin()),
      region_end_(region.end()),
      current_lo_(region.begin()),
      width_(width) {
  CHECK(region.begin() >= image.begin() && region.end() <= image.end());
  offset_t region_start = static_cast<offset_t>(region.begin() - base_);
  cur_ = std::lower_bound(locations.begin(), locations.end(), region_start);
  end_ = locations.end();
  // The field before the region may reach into it: with a 4-byte field at 8, a region from 0xA has
  // its first gap start at 0xC. If the field covers the whole region, the clamp leaves no gap.
  if (cur_ != locations.begin()) {
    const uint8_t* prev_end = base_ + *(cur_ - 1) + width_;
    if (prev_end > current_lo_)
      current_lo_ = std::min(prev_end, region_end_);
  }
}

bool Abs32GapFinder::FindNext() {
  while (cur_ != end_ && base_ + *cur_ < region_end_) {
    const uint8_t* field = base_ + *cur_;
    const uint8_t* gap_begin = current_lo_;
    // The start moves behind this field whether or not a gap is reported, so touching fields are
    // passed over without an empty gap.
    current_lo_ = std::min(field + width_, region_end_);
    ++cur_;
    if (field > gap_begin) {
      gap_ = ByteView::FromRange(gap_begin, field);
      return true;
    }
  }
  if (current_lo_ >= region_end_)
    return false;
  // What follows the last field is the final gap; moving the start to the region's end makes later
  // calls return false.
  gap_ = ByteView::FromRange(current_lo_, region_end_);
  current_lo_ = region_end_;
  return true;
}

}  // namespace zucchini
