// PatchReader checks a whole zucchini patch before anything is applied and
// hands out, per element, record streams that are views into the patch
// bytes. The patch bytes must outlive the reader and stay unchanged.
#ifndef COMPONENTS_ZUCCHINI_PATCH_READER_H_
#define COMPONENTS_ZUCCHINI_PATCH_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <optional>
#include <vector>

#include "components/zucchini/buffer_view.h"
#include "components/zucchini/byte_source.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

inline constexpr uint32_t kPatchMagic = 0x6363755A;  // "Zucc"
inline constexpr uint16_t kMajorVersion = 2;
inline constexpr uint8_t kMaxPoolTag = 254;

#pragma pack(push, 1)
struct ZucchiniPatchHeader {
  uint32_t magic;
  uint16_t major_version;
  uint16_t minor_version;
  uint32_t old_size;
  uint32_t old_crc;
  uint32_t new_size;
  uint32_t new_crc;
};
static_assert(sizeof(ZucchiniPatchHeader) == 24);

struct PatchElementHeader {
  uint32_t old_offset;
  uint32_t old_length;
  uint32_t new_offset;
  uint32_t new_length;
  uint32_t exe_type;
  uint16_t version;
};
static_assert(sizeof(PatchElementHeader) == 22);
#pragma pack(pop)

// The range of one image an element covers, and how it is understood.
struct Element {
  uint64_t offset;
  uint64_t length;
  ExecutableType exe_type;
};

struct Equivalence {
  offset_t old_offset;
  offset_t new_offset;
  offset_t length;
  bool operator==(const Equivalence&) const = default;
};

struct RawDeltaUnit {
  offset_t copy_offset;
  uint8_t diff;
  bool operator==(const RawDeltaUnit&) const = default;
};

class EquivalenceStream {
 public:
  EquivalenceStream() = default;
  EquivalenceStream(ByteView src_skip, ByteView dst_skip, ByteView length);

  std::optional<Equivalence> GetNext();
  // True when all three buffers were used up.
  bool Done() const {
    return src_skip_.empty() && dst_skip_.empty() && length_.empty();
  }

 private:
  ByteSource src_skip_;
  ByteSource dst_skip_;
  ByteSource length_;
  uint64_t previous_src_end_ = 0;
  uint64_t previous_dst_end_ = 0;
};

class RawDeltaStream {
 public:
  RawDeltaStream() = default;
  RawDeltaStream(ByteView skip, ByteView diff);

  std::optional<RawDeltaUnit> GetNext();
  bool Done() const { return skip_.empty() && diff_.empty(); }

 private:
  ByteSource skip_;
  ByteSource diff_;
  uint64_t next_copy_offset_ = 0;
};

class ReferenceDeltaStream {
 public:
  ReferenceDeltaStream() = default;
  explicit ReferenceDeltaStream(ByteView deltas) : source_(deltas) {}

  std::optional<int32_t> GetNext();
  bool Done() const { return source_.empty(); }

 private:
  ByteSource source_;
};

class ExtraTargetStream {
 public:
  ExtraTargetStream() = default;
  explicit ExtraTargetStream(ByteView targets) : source_(targets) {}

  std::optional<offset_t> GetNext();
  bool Done() const { return source_.empty(); }

 private:
  ByteSource source_;
  uint64_t next_target_ = 0;
};

// The extra data of one element, handed out in regions.
class ExtraDataSource {
 public:
  ExtraDataSource() = default;
  explicit ExtraDataSource(ByteView data) : source_(data) {}

  std::optional<ByteView> GetNext(size_t size) {
    return source_.GetRegion(size);
  }
  bool Done() const { return source_.empty(); }
  size_t size() const { return source_.size(); }

 private:
  ByteSource source_;
};

class ElementReader {
 public:
  ElementReader() = default;

  // Reads one element from `source`, logging the reason on failure.
  bool Initialize(ByteSource* source);

  const Element& old_element() const { return old_element_; }
  const Element& new_element() const { return new_element_; }
  ExecutableType exe_type() const { return old_element_.exe_type; }

  EquivalenceStream GetEquivalenceStream() const { return equivalences_; }
  ExtraDataSource GetExtraData() const { return extra_data_; }
  RawDeltaStream GetRawDeltaStream() const { return raw_delta_; }
  ReferenceDeltaStream GetReferenceDeltaStream() const {
    return reference_delta_;
  }
  // An empty stream when the patch has no list for `pool_tag`.
  ExtraTargetStream GetExtraTargetStream(uint8_t pool_tag) const;

 private:
  bool ValidateEquivalencesAndExtraData() const;

  Element old_element_{};
  Element new_element_{};
  EquivalenceStream equivalences_;
  ExtraDataSource extra_data_;
  RawDeltaStream raw_delta_;
  ReferenceDeltaStream reference_delta_;
  std::map<uint8_t, ExtraTargetStream> extra_targets_;
};

class PatchReader {
 public:
  // Checks the whole patch; nothing after logging the first failure.
  static std::optional<PatchReader> Create(ByteView patch);

  const ZucchiniPatchHeader& header() const { return header_; }
  const std::vector<ElementReader>& elements() const { return elements_; }

 private:
  PatchReader() = default;

  ZucchiniPatchHeader header_{};
  std::vector<ElementReader> elements_;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_PATCH_READER_H_
