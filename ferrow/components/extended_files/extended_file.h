// A file that is either plain or encrypted behind one interface, so that code
// which writes or reads files (the zip reader, the storage directory
// service) handles both alike. An encrypted file needs a key encryption
// manager, which only an embedding program supplies: the updater opens
// plain ones only.
#ifndef FERROW_COMPONENTS_EXTENDED_FILES_EXTENDED_FILE_H_
#define FERROW_COMPONENTS_EXTENDED_FILES_EXTENDED_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/task/task_runner.h"
#include "ferrow/components/extended_files/extended_file.pb.h"
#include "ferrow/components/extended_files/extended_file_impl.h"

namespace ferrow {

// The bits of ExtendedFile::Open.
enum ExtendedFileOpenFlags : uint32_t {
  kPlain = 1 << 0,
  kEncrypted = 1 << 1,
  // Encrypted when the file holds a metadata block, plain otherwise.
  kEncryptedOrPlain = 1 << 2,
  // Start a new encrypted file (fresh metadata block).
  kNewEncrypted = 1 << 3,
  // A new encrypted file uses the stream mode instead of the block mode.
  kStreamCipher = 0x20,
};

class ExtendedFile {
 public:
  // Empty, FILE_ERROR_FAILED.
  ExtendedFile();
  // After a transfer: the implementation the context names (none for an
  // invalid file or an unknown context). Consumes the file.
  ExtendedFile(base::File file,
               const extended_file::ExtendedFileContext& context);
  // A pending initialisation on either side is cancelled first.
  ExtendedFile(ExtendedFile&& other) noexcept;
  ExtendedFile& operator=(ExtendedFile&& other) noexcept;
  ExtendedFile(const ExtendedFile&) = delete;
  ExtendedFile& operator=(const ExtendedFile&) = delete;
  ~ExtendedFile();

  // Opens the platform file with `file_flags`, then Open.
  void Initialize(const base::FilePath& path,
                  uint32_t file_flags,
                  uint32_t flags,
                  const KeyEncryptionManager* keys,
                  base::SharedRef<base::TaskRunner> reply_runner,
                  base::OnceClosure done);
  // Chooses the implementation for `file` by `flags` (ExtendedFileOpenFlags)
  // and initialises it; `done` runs when that completed. Without `done`,
  // only an initialisation that completes during the call succeeds.
  void Open(const base::FilePath& path,
            base::File file,
            uint32_t flags,
            const KeyEncryptionManager* keys,
            base::SharedRef<base::TaskRunner> reply_runner,
            base::OnceClosure done);

  // An implementation exists and is not initialising.
  bool IsValid() const;
  base::File::Error error_details() const;
  ExtendedFileKind GetKind() const;

  // On an empty file: -1, no value or false.
  int64_t Seek(base::File::Whence whence, int64_t offset);
  std::optional<size_t> Read(int64_t offset, std::span<uint8_t> data);
  std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data);
  std::optional<size_t> Write(int64_t offset, std::span<const uint8_t> data);
  std::optional<size_t> WriteAtCurrentPos(std::span<const uint8_t> data);
  int64_t GetLength();
  bool SetLength(int64_t length);
  bool GetInfo(base::FileInfo* info);
  bool Flush();
  bool SetFileOriginInfo(const FileOrigin* origin);
  bool SetExtensionMetadata(std::string_view text);

  // The platform file (for an encrypted file the whole physical file), or a
  // process-wide invalid file when there is no implementation.
  base::File& UnderlyingFile();

  // Type 0 without an implementation; else its kind, with the encrypted
  // context of an encrypted file.
  extended_file::ExtendedFileContext GetContext() const;
  // The platform file and the context; the implementation is dropped
  // without writing anything more. Not while initialising.
  std::pair<base::File, extended_file::ExtendedFileContext>
  TakeFileAndContext();

 private:
  void CancelPending();
  void OnInitialized(base::SharedRef<base::TaskRunner> reply_runner,
                     base::OnceClosure done);

  std::unique_ptr<ExtendedFileImpl> impl_;
  bool pending_ = false;
  base::File::Error error_ = base::File::FILE_ERROR_FAILED;
  base::WeakRefFactory<ExtendedFile> weak_factory_{this};
};

// kNone when the path's information cannot be read, kEncrypted when it is a
// file whose first 16384 bytes open as a metadata block, kPlain otherwise
// (directories included).
ExtendedFileKind DetectExtendedFileKind(const base::FilePath& path);

// The path's information with the size made logical for an encrypted file
// whose metadata reads and verifies; -1 (FILE_ERROR_FAILED) when it does
// not, the information's own error when that cannot be read.
base::File::Error GetExtendedFileInfo(const base::FilePath& path,
                                      base::FileInfo* info,
                                      const KeyEncryptionManager* keys,
                                      std::string_view caller);

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_EXTENDED_FILES_EXTENDED_FILE_H_
