/*
 * Parses a patch front to back through one shared ByteSource and refuses it at the first violated
 * rule. PatchReader::Create checks the file header, then lets each ElementReader consume its own
 * part of the source, so elements must be read in order. An element slices its buffers into
 * streams, which decode one record per GetNext call from running offsets. Getters hand out copies
 * of these streams, so every pass over an element starts at its first record.
 */
#include "components/zucchini/patch_reader.h"

#include <utility>

#include "base/logging.h"

namespace zucchini {

namespace {

// Offsets are summed in 64 bits and compared with this limit before they are narrowed to offset_t.
constexpr uint64_t kMaxU32 = 0xFFFFFFFFull;

// A u32 byte count and that many bytes.
bool ReadBuffer(ByteSource* source, ByteView* buffer) {
  // The size comes from the patch, so GetRegion has to confirm that many bytes remain. *buffer is
  // written only on success.
  std::optional<uint32_t> size = source->GetValue<uint32_t>();
  if (!size) {
    LOG(ERROR) << "Impossible to read buffer size from source.";
    return false;
  }
  std::optional<ByteView> content = source->GetRegion(*size);
  if (!content) {
    LOG(ERROR) << "Impossible to read buffer content from source.";
    return false;
  }
  *buffer = *content;
  return true;
}

}  // namespace

EquivalenceStream::EquivalenceStream(ByteView src_skip,
                                     ByteView dst_skip,
                                     ByteView length)
    : src_skip_(src_skip), dst_skip_(dst_skip), length_(length) {}

// Nothing stands for both the end of the stream and a malformed record.
std::optional<Equivalence> EquivalenceStream::GetNext() {
  if (src_skip_.empty() || dst_skip_.empty() || length_.empty())
    return std::nullopt;
  std::optional<uint32_t> length = length_.GetVarUInt();
  if (!length)
    return std::nullopt;
  std::optional<int32_t> src_skip = src_skip_.GetVarInt();
  if (!src_skip)
    return std::nullopt;
  std::optional<uint32_t> dst_skip = dst_skip_.GetVarUInt();
  if (!dst_skip)
    return std::nullopt;

  // The old-image skip is signed and counts from the end of the previous equivalence, so old data
  // can be reused in any order: after an old range [10, 15), a skip of -5 leads back to 10.
  int64_t src_offset = static_cast<int64_t>(previous_src_end_) + *src_skip;
  if (src_offset < 0 || static_cast<uint64_t>(src_offset) > kMaxU32)
    return std::nullopt;
  uint64_t src_end = static_cast<uint64_t>(src_offset) + *length;
  if (src_end > kMaxU32)
    return std::nullopt;
  // The new-image skip is unsigned, so it can only leave a gap: after a new range ending at 8, a
  // skip of 2 gives 10.
  uint64_t dst_offset = previous_dst_end_ + *dst_skip;
  if (dst_offset > kMaxU32)
    return std::nullopt;
  previous_src_end_ = src_end;
  previous_dst_end_ = (dst_offset + *length) & kMaxU32;
  return Equivalence{static_cast<offset_t>(src_offset),
                     static_cast<offset_t>(dst_offset), *length};
}

RawDeltaStream::RawDeltaStream(ByteView skip, ByteView diff)
    : skip_(skip), diff_(diff) {}

std::optional<RawDeltaUnit> RawDeltaStream::GetNext() {
  if (skip_.empty() || diff_.empty())
    return std::nullopt;
  std::optional<uint32_t> skip = skip_.GetVarUInt();
  if (!skip)
    return std::nullopt;
  // The skip counts from just past the previous unit: skips 3, 0, 2 give copy offsets 3, 4, 7.
  uint64_t copy_offset = next_copy_offset_ + *skip;
  if (copy_offset > kMaxU32)
    return std::nullopt;
  std::optional<uint8_t> diff = diff_.GetValue<uint8_t>();
  // A diff of 0 would change nothing, so it counts as malformed.
  if (!diff || *diff == 0)
    return std::nullopt;
  // The following offset must fit in 32 bits too, which rules out 0xFFFFFFFF itself.
  if (copy_offset + 1 > kMaxU32)
    return std::nullopt;
  next_copy_offset_ = copy_offset + 1;
  return RawDeltaUnit{static_cast<offset_t>(copy_offset), *diff};
}

// Each delta stands alone: no running sum is kept, and its meaning is left to the caller.
std::optional<int32_t> ReferenceDeltaStream::GetNext() {
  if (source_.empty())
    return std::nullopt;
  return source_.GetVarInt();
}

std::optional<offset_t> ExtraTargetStream::GetNext() {
  if (source_.empty())
    return std::nullopt;
  std::optional<uint32_t> delta = source_.GetVarUInt();
  if (!delta)
    return std::nullopt;
  // Targets strictly increase, because each delta counts from one past the last target: deltas 10,
  // 0, 4 give 10, 11, 16.
  uint64_t target = next_target_ + *delta;
  if (target > kMaxU32 || target + 1 > kMaxU32)
    return std::nullopt;
  next_target_ = target + 1;
  return static_cast<offset_t>(target);
}

ExtraTargetStream ElementReader::GetExtraTargetStream(uint8_t pool_tag) const {
  auto it = extra_targets_.find(pool_tag);
  return it == extra_targets_.end() ? ExtraTargetStream() : it->second;
}

// Call this once on a fresh reader: extra_targets_ is not cleared first, and a failure leaves the
// members partly filled. The reads below follow the patch layout, so their order is fixed.
bool ElementReader::Initialize(ByteSource* source) {
  std::optional<ByteView> header_bytes =
      source->GetRegion(sizeof(PatchElementHeader));
  if (!header_bytes) {
    LOG(ERROR) << "Impossible to read ElementMatch from source.";
    return false;
  }
  PatchElementHeader header;
  // Copied out because the patch bytes need not be aligned for the header's fields.
  memcpy(&header, header_bytes->data(), sizeof(header));
  std::optional<ExecutableType> exe_type =
      CastToExecutableType(header.exe_type);
  if (!exe_type) {
    LOG(ERROR) << "Invalid ExecutableType found.";
    return false;
  }
  uint16_t expected_version = ExecutableTypeVersion(*exe_type);
  if (header.version != expected_version) {
    LOG(ERROR) << "Element version doesn't match. Expected: "
               << expected_version << ", Actual: " << header.version << ".";
    return false;
  }
  // With a nonzero new length, every accepted element moves Create's cover of the new image
  // forward.
  if (header.old_length == 0 || header.new_length == 0) {
    LOG(ERROR) << "Empty patch element found.";
    return false;
  }
  old_element_ = {header.old_offset, header.old_length, *exe_type};
  new_element_ = {header.new_offset, header.new_length, *exe_type};

  ByteView src_skip, dst_skip, length, extra_data;
  if (!ReadBuffer(source, &src_skip) || !ReadBuffer(source, &dst_skip) ||
      !ReadBuffer(source, &length) || !ReadBuffer(source, &extra_data)) {
    return false;
  }
  equivalences_ = EquivalenceStream(src_skip, dst_skip, length);
  extra_data_ = ExtraDataSource(extra_data);
  // Needs the element lengths, equivalences and extra data set just above.
  if (!ValidateEquivalencesAndExtraData())
    return false;

  // These buffers are only sliced here; their records are decoded and range-checked when GetNext
  // runs on a stream.
  ByteView raw_skip, raw_diff, reference_delta;
  if (!ReadBuffer(source, &raw_skip) || !ReadBuffer(source, &raw_diff) ||
      !ReadBuffer(source, &reference_delta)) {
    return false;
  }
  raw_delta_ = RawDeltaStream(raw_skip, raw_diff);
  reference_delta_ = ReferenceDeltaStream(reference_delta);

  std::optional<uint32_t> pool_count = source->GetValue<uint32_t>();
  if (!pool_count) {
    LOG(ERROR) << "Impossible to read pool_count from source.";
    return false;
  }
  // Each list takes at least five bytes, so a count read from the patch
  // never drives more work than the patch's size allows.
  for (uint32_t i = 0; i < *pool_count; ++i) {
    std::optional<uint8_t> pool_tag = source->GetValue<uint8_t>();
    if (!pool_tag) {
      LOG(ERROR) << "Impossible to read pool_tag from source.";
      return false;
    }
    if (*pool_tag > kMaxPoolTag) {
      LOG(ERROR) << "Invalid pool_tag encountered in ExtraTargetList.";
      return false;
    }
    if (extra_targets_.count(*pool_tag)) {
      LOG(ERROR) << "Multiple ExtraTargetList found for the same pool_tag.";
      return false;
    }
    ByteView targets;
    if (!ReadBuffer(source, &targets))
      return false;
    extra_targets_.emplace(*pool_tag, ExtraTargetStream(targets));
  }
  return true;
}

bool ElementReader::ValidateEquivalencesAndExtraData() const {
  // A copy, so that validation doesn't advance the stream handed out later.
  EquivalenceStream stream = equivalences_;
  const uint64_t old_length = old_element_.length;
  const uint64_t new_length = new_element_.length;
  uint64_t total = 0;
  std::optional<Equivalence> previous;
  while (std::optional<Equivalence> eq = stream.GetNext()) {
    // Each offset is tested before the subtraction, which therefore can't wrap. With an old length
    // of 100 and an offset of 90, a length of 10 passes and 11 is refused.
    if (eq->old_offset >= old_length ||
        old_length - eq->old_offset < eq->length ||
        eq->new_offset >= new_length ||
        new_length - eq->new_offset < eq->length) {
      LOG(ERROR) << "Out of bounds equivalence detected.";
      return false;
    }
    if (previous &&
        static_cast<uint64_t>(previous->new_offset) + previous->length >
            eq->new_offset) {
      LOG(ERROR) << "Out of order equivalence detected.";
      return false;
    }
    total += eq->length;
    previous = eq;
  }
  // Bytes outside the equivalences come from the extra data, so the sizes must match exactly: a
  // new length of 100 with 80 bytes covered needs 20 extra bytes. Oversized extra data wraps the
  // subtraction to a huge value that can't equal total.
  if (total > kMaxU32 || total > new_length ||
      total != new_length - extra_data_.size()) {
    LOG(ERROR) << "Incorrect amount of extra_data.";
    return false;
  }
  return true;
}

std::optional<PatchReader> PatchReader::Create(ByteView patch) {
  ByteSource source(patch);
  PatchReader reader;
  std::optional<ByteView> header_bytes =
      source.GetRegion(sizeof(ZucchiniPatchHeader));
  if (!header_bytes) {
    LOG(ERROR) << "Impossible to read header from source.";
    return std::nullopt;
  }
  memcpy(&reader.header_, header_bytes->data(), sizeof(ZucchiniPatchHeader));
  const ZucchiniPatchHeader& header = reader.header_;
  if (header.magic != kPatchMagic) {
    LOG(ERROR) << "Patch contains invalid magic.";
    return std::nullopt;
  }
  // Only the major version is compared; the minor one is kept in the header unchecked.
  if (header.major_version != kMajorVersion) {
    LOG(ERROR) << "Patch major version doesn't match. Expected: "
               << kMajorVersion << ", Actual: " << header.major_version << ".";
    return std::nullopt;
  }
  std::optional<uint32_t> element_count = source.GetValue<uint32_t>();
  if (!element_count) {
    LOG(ERROR) << "Impossible to read element_count from source.";
    return std::nullopt;
  }
  // Elements must tile the new image without gap or overlap. For a new size of 300, [0, 100) and
  // [100, 300) pass, but a second element starting at 90 or 110 fails. Old ranges need only lie
  // inside the old image, so they may overlap or come in any order.
  uint64_t next_new_offset = 0;
  for (uint32_t i = 0; i < *element_count; ++i) {
    ElementReader element;
    if (!element.Initialize(&source))
      return std::nullopt;
    const Element& old_element = element.old_element();
    const Element& new_element = element.new_element();
    if (old_element.offset > header.old_size ||
        header.old_size - old_element.offset < old_element.length ||
        new_element.offset > header.new_size ||
        header.new_size - new_element.offset < new_element.length) {
      LOG(ERROR) << "Invalid element encountered.";
      return std::nullopt;
    }
    if (new_element.offset != next_new_offset) {
      LOG(ERROR) << "Invalid element encountered.";
      return std::nullopt;
    }
    next_new_offset = new_element.offset + new_element.length;
    reader.elements_.push_back(std::move(element));
  }
  // Also settles a patch without elements, which passes only when the new size is 0.
  if (next_new_offset != header.new_size) {
    LOG(ERROR) << "Patch elements don't fully cover new image file.";
    return std::nullopt;
  }
  // Leftover bytes mean that the counts and sizes disagree with the patch's real length.
  if (!source.empty()) {
    LOG(ERROR) << "Patch was not fully consumed.";
    return std::nullopt;
  }
  return reader;
}

}  // namespace zucchini
