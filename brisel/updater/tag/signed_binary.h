// Reads and writes the install tag that a downloadable installer carries
// outside the part its signature covers: in the superfluous last certificate
// of an executable's or package's PKCS #7 signature, or near the end of any
// other file.
#ifndef BRISEL_UPDATER_TAG_SIGNED_BINARY_H_
#define BRISEL_UPDATER_TAG_SIGNED_BINARY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace updater::tag {

// The 12-byte marker that opens a tag block.
inline constexpr char kTagMarker[] = "Dwex2.0Tarqa";
inline constexpr size_t kTagMarkerSize = 12;
// How much of a file's end the tail search reads.
inline constexpr size_t kTagTailSize = 81920;

// DER content of the object identifier of the certificate extension that
// holds the tag block (1.3.6.1.4.1.61209.3.1.2).
inline constexpr uint8_t kTagExtensionOid[11] = {
    0x2b, 0x06, 0x01, 0x04, 0x01, 0x83, 0xde, 0x19, 0x03, 0x01, 0x02};

struct TagMarkerMatch {
  enum class Kind { kNone, kMarkerOnly, kTag };
  Kind kind = Kind::kNone;
  size_t offset = 0;
  std::string tag;
};

// A file image that can carry a tag.
class SignedBinary {
 public:
  virtual ~SignedBinary() = default;
  // The value of the tag extension (the block region of a package); nothing
  // when the file carries none.
  virtual std::optional<std::vector<uint8_t>> GetTagBlock() const = 0;
  // A complete new image carrying `tag_block`; nothing when it cannot be
  // built.
  virtual std::optional<std::vector<uint8_t>> BuildTaggedCopy(
      std::span<const uint8_t> tag_block) const = 0;
};

class PeSignedBinary : public SignedBinary {
 public:
  static std::unique_ptr<PeSignedBinary> Create(std::span<const uint8_t> image);
  ~PeSignedBinary() override;
  std::optional<std::vector<uint8_t>> GetTagBlock() const override;
  std::optional<std::vector<uint8_t>> BuildTaggedCopy(
      std::span<const uint8_t> tag_block) const override;

 private:
  PeSignedBinary() = default;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> content_info_;
  size_t table_offset_ = 0;
  size_t table_size_field_ = 0;
  std::optional<std::vector<uint8_t>> tag_block_;
};

class MsiSignedBinary : public SignedBinary {
 public:
  static std::unique_ptr<MsiSignedBinary> Create(
      std::span<const uint8_t> image);
  ~MsiSignedBinary() override;
  std::optional<std::vector<uint8_t>> GetTagBlock() const override;
  std::optional<std::vector<uint8_t>> BuildTaggedCopy(
      std::span<const uint8_t> tag_block) const override;

 private:
  MsiSignedBinary() = default;
  // The image with the signature stream's sectors zeroed.
  std::vector<uint8_t> image_;
  // The allocation table with the signature stream's sectors freed.
  std::vector<uint32_t> fat_;
  std::vector<uint32_t> fat_sectors_;  // Where each table sector lives.
  std::vector<uint32_t> difat_sectors_;
  std::vector<uint8_t> signature_;
  size_t sector_size_ = 512;
  size_t directory_entry_offset_ = 0;
  std::optional<std::vector<uint8_t>> tag_block_;
};

class PackageBinary : public SignedBinary {
 public:
  static std::unique_ptr<PackageBinary> Create(std::span<const uint8_t> image);
  ~PackageBinary() override;
  std::optional<std::vector<uint8_t>> GetTagBlock() const override;
  std::optional<std::vector<uint8_t>> BuildTaggedCopy(
      std::span<const uint8_t> tag_block) const override;

 private:
  PackageBinary() = default;
  std::vector<uint8_t> image_;
  size_t leading_size_ = 0;
  std::optional<size_t> region_offset_;
  size_t region_size_ = 0;
  std::optional<std::vector<uint8_t>> tag_block_;
};

// The tag text of the file at `path` (UTF-8 as stored); empty when none.
std::string BinaryReadTagString(const base::FilePath& path);

// The tag text of the last marker in `data`; empty unless it is whole.
std::string ParseTagBuffer(std::span<const uint8_t> data);
TagMarkerMatch FindTagMarker(std::span<const uint8_t> data);
// Marker, big-endian 16-bit length and `tag`; empty when `tag` is longer
// than the length field can say.
std::vector<uint8_t> EncodeTagBlock(const std::string& tag);

std::unique_ptr<SignedBinary> CreateTagReaderForPath(
    const base::FilePath& path,
    std::span<const uint8_t> image);

// The last 81920 bytes of the file (all of a shorter one); empty on failure.
std::vector<uint8_t> ReadFileTail(const base::FilePath& path);

// `data` without a trailing bundled-preferences block.
std::span<const uint8_t> StripBundledPrefsBlock(std::span<const uint8_t> data);

}  // namespace updater::tag

#endif  // BRISEL_UPDATER_TAG_SIGNED_BINARY_H_
