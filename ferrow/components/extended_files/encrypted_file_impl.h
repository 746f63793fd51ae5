// An encrypted file: a 16384-byte metadata block sealed under the metadata
// key (the header with the per-file key wrapped by the key providers, and an
// HMAC of the header under the per-file key), then the data in one of two
// modes: 0 seals every 4096-byte block with AES-256-GCM-SIV (4112 bytes on
// disk each), 1 encrypts with AES-256-CTR and authenticates nothing.
#ifndef FERROW_COMPONENTS_EXTENDED_FILES_ENCRYPTED_FILE_IMPL_H_
#define FERROW_COMPONENTS_EXTENDED_FILES_ENCRYPTED_FILE_IMPL_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "ferrow/components/extended_files/encrypted_file.pb.h"
#include "ferrow/components/extended_files/extended_file_impl.h"

namespace ferrow {

inline constexpr size_t kMetadataBlockSize = 16384;
// The sealed part of the block: everything but nonce and tag.
inline constexpr size_t kMetadataPlaintextSize = 16356;
// Size, version and HMAC around the header.
inline constexpr size_t kMetadataOverhead = 40;
inline constexpr size_t kPlainBlockSize = 4096;
inline constexpr size_t kSealedBlockSize = 4112;
// The longest kept URL and extension text, and the most an origin takes.
inline constexpr size_t kMaxUrlLength = 1024;
inline constexpr size_t kMaxExtensionMetadataLength = 1024;
inline constexpr size_t kMaxOriginInfoSize = 9216;

class EncryptedFileImpl;

// The data mode of an encrypted file.
class BlockCipherState {
 public:
  virtual ~BlockCipherState() = default;
  // Keeps `file` (not owned) and sets the cipher up from its key and nonce.
  virtual bool Initialize(EncryptedFileImpl* file) = 0;
  virtual bool InitializeFromContext(
      EncryptedFileImpl* file,
      const encrypted_file::EncryptedFileContext& context) = 0;
  virtual void FillContext(encrypted_file::EncryptedFileContext* context) = 0;
  virtual int32_t Mode() const = 0;
  virtual size_t KeyLength() const = 0;
  virtual size_t NonceLength() const = 0;
  virtual bool Flush() = 0;
  virtual int64_t GetLength() = 0;
  virtual bool SetLength(int64_t length) = 0;
  virtual int64_t Seek(base::File::Whence whence, int64_t offset) = 0;
  virtual std::optional<size_t> Read(int64_t offset,
                                     std::span<uint8_t> data) = 0;
  virtual std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data) = 0;
  virtual std::optional<size_t> Write(int64_t offset,
                                      std::span<const uint8_t> data) = 0;
  virtual std::optional<size_t> WriteAtCurrentPos(
      std::span<const uint8_t> data) = 0;
};

class EncryptedFileImpl : public ExtendedFileImpl {
 public:
  // A new file of the block mode, or of the stream mode.
  static std::unique_ptr<EncryptedFileImpl> CreateNew(base::File file,
                                                      bool stream_cipher);
  // An existing file; its mode is read from the metadata block.
  static std::unique_ptr<EncryptedFileImpl> OpenExisting(base::File file);
  // An open file handed over from another process with its context.
  static std::unique_ptr<EncryptedFileImpl> FromContext(
      base::File file,
      const encrypted_file::EncryptedFileContext& context);

  ~EncryptedFileImpl() override;

  bool IsValid() const override;
  void InitializeNew(const KeyEncryptionManager* keys,
                     base::OnceClosure done) override;
  void InitializeExisting(const KeyEncryptionManager* keys,
                          base::OnceClosure done) override;
  ExtendedFileKind GetKind() const override;
  void Close() override;
  int64_t Seek(base::File::Whence whence, int64_t offset) override;
  std::optional<size_t> Read(int64_t offset, std::span<uint8_t> data) override;
  std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data) override;
  std::optional<size_t> Write(int64_t offset,
                              std::span<const uint8_t> data) override;
  std::optional<size_t> WriteAtCurrentPos(
      std::span<const uint8_t> data) override;
  int64_t GetLength() override;
  bool SetLength(int64_t length) override;
  bool SetFileOriginInfo(const FileOrigin* origin) override;
  bool SetExtensionMetadata(std::string_view text) override;
  bool GetInfo(base::FileInfo* info) override;
  bool Flush() override;
  void FillContext(encrypted_file::EncryptedFileContext* context) override;

  // For the modes.
  const std::vector<uint8_t>& key() const { return key_; }
  const std::vector<uint8_t>& nonce() const { return nonce_; }
  encrypted_file::EncryptedFileMetadata* header() { return header_.get(); }
  // Seals the header into a fresh metadata block and writes it at offset 0.
  bool WriteMetadataBlock();

 private:
  explicit EncryptedFileImpl(base::File file);

  // Closes the file, marks the failure and runs `done`.
  void Fail(base::OnceClosure done);

  std::unique_ptr<BlockCipherState> state_;
  std::unique_ptr<encrypted_file::EncryptedFileMetadata> header_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> nonce_;
};

// The state of a header's mode: absent or 0 block, 1 stream; none for any
// other.
std::unique_ptr<BlockCipherState> MakeBlockCipherState(
    const encrypted_file::EncryptedFileMetadata& header);

struct OpenedMetadata {
  encrypted_file::EncryptedFileMetadata header;
  // Size, version and header: what the HMAC covers.
  std::vector<uint8_t> signed_bytes;
  std::array<uint8_t, 32> hmac;
};

// Opens a metadata block (exactly 16384 bytes): none when it does not
// authenticate (nothing logged), or when its size, version or header is bad
// (logged).
std::optional<OpenedMetadata> OpenMetadataBlock(std::span<const uint8_t> block);

// Reads and opens the metadata block of `path` and, with a key manager,
// verifies it; a file that fails verification is still answered unless the
// shared flag "kv-42628.ff-2660.enabled" is on. `caller` names the call site
// in the log.
std::optional<encrypted_file::EncryptedFileMetadata> ReadAndVerifyMetadata(
    const base::FilePath& path,
    const KeyEncryptionManager* keys,
    std::string_view caller);

namespace internal {

// ReadAndVerifyMetadata with the flag's answer given.
std::optional<encrypted_file::EncryptedFileMetadata>
ReadAndVerifyMetadataWithPolicy(const base::FilePath& path,
                                const KeyEncryptionManager* keys,
                                std::string_view caller,
                                bool reject_unverified);

// The metadata key of the build setting.
std::span<const uint8_t> MetadataKey();

// The metadata block of `header` under `key` with the nonce given; none
// when the header is too big.
std::optional<std::vector<uint8_t>> SealMetadataBlock(
    const encrypted_file::EncryptedFileMetadata& header,
    std::span<const uint8_t> key,
    std::span<const uint8_t> nonce);

}  // namespace internal

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_EXTENDED_FILES_ENCRYPTED_FILE_IMPL_H_
