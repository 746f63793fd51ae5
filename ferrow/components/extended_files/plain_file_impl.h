// The implementation of a plain extended file: every operation goes to the
// platform file.
#ifndef FERROW_COMPONENTS_EXTENDED_FILES_PLAIN_FILE_IMPL_H_
#define FERROW_COMPONENTS_EXTENDED_FILES_PLAIN_FILE_IMPL_H_

#include "ferrow/components/extended_files/extended_file_impl.h"

namespace ferrow {

// Offers the extended-file interface over a single `base::File`. The constructor takes that file
// by value, so the caller gives up its handle to it. No data member is declared here, so state
// shared by the operations can only live in the base class.
class PlainFileImpl : public ExtendedFileImpl {
 public:
  explicit PlainFileImpl(base::File file);
  ~PlainFileImpl() override;

  bool IsValid() const override;
  // The base class fixes the parameter list, keys included. `done` is a once closure, so it can
  // run at most one time.
  void InitializeNew(const KeyEncryptionManager* keys,
                     base::OnceClosure done) override;
  void InitializeExisting(const KeyEncryptionManager* keys,
                          base::OnceClosure done) override;
  ExtendedFileKind GetKind() const override;
  void Close() override;
  int64_t Seek(base::File::Whence whence, int64_t offset) override;
  // The optional keeps a failed read apart from one that yields zero bytes.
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
};

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_EXTENDED_FILES_PLAIN_FILE_IMPL_H_
