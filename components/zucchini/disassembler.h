// The interface between patch application and the executable formats: a
// Disassembler parses one element's bytes and exposes its reference
// families as ReferenceGroups, whose readers list references and whose
// writers re-encode them in the image being built.
#ifndef COMPONENTS_ZUCCHINI_DISASSEMBLER_H_
#define COMPONENTS_ZUCCHINI_DISASSEMBLER_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/zucchini/buffer_view.h"
#include "components/zucchini/image_utils.h"

namespace zucchini {

class Disassembler;

class ReferenceReader {
 public:
  virtual ~ReferenceReader() = default;
  // The next reference in increasing location order, or nothing at the end.
  virtual std::optional<Reference> ReadNext() = 0;
};

class ReferenceWriter {
 public:
  virtual ~ReferenceWriter() = default;
  // Re-encodes the body at `reference.location` to designate its target.
  virtual void WriteNext(Reference reference) = 0;
};

class EmptyReferenceReader : public ReferenceReader {
 public:
  std::optional<Reference> ReadNext() override { return std::nullopt; }
};

class EmptyReferenceWriter : public ReferenceWriter {
 public:
  void WriteNext(Reference) override {}
};

// Mixes the bytes of two images for one reference (ARM branch families).
class ReferenceMixer {
 public:
  virtual ~ReferenceMixer() = default;
  virtual ByteView Mix(offset_t old_offset, offset_t new_offset) = 0;
};

// One reference family bound to factories of its disassembler. A group is
// copied freely and stays valid while the disassembler lives.
class ReferenceGroup {
 public:
  using ReaderFactory = std::unique_ptr<ReferenceReader> (*)(Disassembler*,
                                                             offset_t lo,
                                                             offset_t hi);
  using WriterFactory = std::unique_ptr<ReferenceWriter> (*)(Disassembler*,
                                                             MutableByteView);
  using MixerFactory = std::unique_ptr<ReferenceMixer> (*)(Disassembler*,
                                                           ByteView old_image,
                                                           ByteView new_image);

  ReferenceGroup(ReferenceKind kind,
                 ReaderFactory reader,
                 WriterFactory writer,
                 MixerFactory mixer = nullptr)
      : kind_(kind), reader_(reader), writer_(writer), mixer_(mixer) {}

  const ReferenceKind& kind() const { return kind_; }
  uint8_t type_tag() const { return kind_.type_tag; }
  uint8_t pool_tag() const { return kind_.pool_tag; }
  uint32_t width() const { return kind_.width; }
  bool has_mixer() const { return mixer_ != nullptr; }

  std::unique_ptr<ReferenceReader> MakeReader(Disassembler* disassembler,
                                              offset_t lo,
                                              offset_t hi) const;
  std::unique_ptr<ReferenceReader> MakeReader(Disassembler* disassembler) const;
  std::unique_ptr<ReferenceWriter> MakeWriter(Disassembler* disassembler,
                                              MutableByteView image) const;
  std::unique_ptr<ReferenceMixer> MakeMixer(Disassembler* disassembler,
                                            ByteView old_image,
                                            ByteView new_image) const;

 private:
  ReferenceKind kind_;
  ReaderFactory reader_;
  WriterFactory writer_;
  MixerFactory mixer_;
};

class Disassembler {
 public:
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;
  virtual ~Disassembler();

  virtual ExecutableType GetExeType() const = 0;
  virtual std::string GetExeTypeName() const = 0;
  // The group at position i has type_tag i.
  virtual std::vector<ReferenceGroup> GetReferenceGroups() const = 0;
  // Reads the image and keeps the part of `image` the executable occupies
  // (possibly shortened at its end). False rejects the image.
  virtual bool Parse(ByteView image) = 0;

  ByteView image() const { return image_; }
  offset_t size() const { return static_cast<offset_t>(image_.size()); }

 protected:
  Disassembler() = default;

  ByteView image_;
};

// One row of the table through which the factory knows the disassemblers;
// each executable format adds its row in disassembler.cc.
struct DisassemblerRegistration {
  ExecutableType exe_type;
  std::unique_ptr<Disassembler> (*create)();
};

// A parsed disassembler of `exe_type` over `image`, or nothing for a type
// without a disassembler or for bytes the disassembler rejects. The type
// comes from the patch; nothing is guessed from the bytes.
std::unique_ptr<Disassembler> MakeDisassemblerOfType(ByteView image,
                                                     uint32_t exe_type);

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_DISASSEMBLER_H_
