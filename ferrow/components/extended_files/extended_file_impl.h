// The implementation behind an ExtendedFile: the platform file itself, or an
// encrypted file with its metadata block. It owns the platform file.
#ifndef FERROW_COMPONENTS_EXTENDED_FILES_EXTENDED_FILE_IMPL_H_
#define FERROW_COMPONENTS_EXTENDED_FILES_EXTENDED_FILE_IMPL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/functional/callback.h"

namespace encrypted_file {
class EncryptedFileContext;
}

namespace ferrow {

class KeyEncryptionManager;

// The same numbers are the type of extended_file.ExtendedFileContext.
enum class ExtendedFileKind : int32_t {
  kNone = 0,
  kPlain = 1,
  kEncrypted = 2,
};

// Where a downloaded file came from.
struct FileOrigin {
  FileOrigin();
  FileOrigin(const FileOrigin&);
  FileOrigin& operator=(const FileOrigin&);
  ~FileOrigin();

  std::string download_url;
  std::string final_download_url;
  std::vector<std::string> url_chain;
};

class ExtendedFileImpl {
 public:
  explicit ExtendedFileImpl(base::File file);
  ExtendedFileImpl(const ExtendedFileImpl&) = delete;
  ExtendedFileImpl& operator=(const ExtendedFileImpl&) = delete;
  // Closes the file.
  virtual ~ExtendedFileImpl();

  virtual bool IsValid() const = 0;
  virtual base::File::Error error_details() const;
  // Both run `done` before they return.
  virtual void InitializeNew(const KeyEncryptionManager* keys,
                             base::OnceClosure done) = 0;
  virtual void InitializeExisting(const KeyEncryptionManager* keys,
                                  base::OnceClosure done) = 0;
  virtual ExtendedFileKind GetKind() const = 0;
  virtual void Close() = 0;
  // The new position, or -1.
  virtual int64_t Seek(base::File::Whence whence, int64_t offset) = 0;
  virtual std::optional<size_t> Read(int64_t offset,
                                     std::span<uint8_t> data) = 0;
  virtual std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data) = 0;
  virtual std::optional<size_t> Write(int64_t offset,
                                      std::span<const uint8_t> data) = 0;
  virtual std::optional<size_t> WriteAtCurrentPos(
      std::span<const uint8_t> data) = 0;
  // The length, or -1.
  virtual int64_t GetLength() = 0;
  virtual bool SetLength(int64_t length) = 0;
  virtual bool SetFileOriginInfo(const FileOrigin* origin) = 0;
  virtual bool SetExtensionMetadata(std::string_view text) = 0;
  virtual bool GetInfo(base::FileInfo* info) = 0;
  virtual bool Flush() = 0;
  // What an encrypted file hands on with its platform file; nothing here.
  virtual void FillContext(encrypted_file::EncryptedFileContext* context) {}

  base::File& file() { return file_; }
  // Moves the platform file out; nothing more is written to it.
  base::File TakeFile();

 protected:
  base::File file_;
  base::File::Error error_ = base::File::FILE_OK;
};

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_EXTENDED_FILES_EXTENDED_FILE_IMPL_H_
