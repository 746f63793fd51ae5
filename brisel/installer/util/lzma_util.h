// Unpacks a 7z archive below an output directory, one unbuffered file per
// entry, refusing entries that would land outside it.
#ifndef BRISEL_INSTALLER_UTIL_LZMA_UTIL_H_
#define BRISEL_INSTALLER_UTIL_LZMA_UTIL_H_

#include <windows.h>

#include <memory>
#include <optional>
#include <set>
#include <span>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "third_party/lzma_sdk/zembla/seven_zip_reader.h"

namespace installer {

class UnbufferedFileWriter;

enum class UnpackStatus : int {
  kOk = 0,
  kArchiveMissing = 1,
  kArchiveUnreadable = 2,
  kArchiveDamaged = 3,
  kEntryFailed = 4,
  kEntryNameMissing = 6,
  kOutputFailed = 7,
  kOutOfMemory = 11,
  kDiskFull = 13,
  kDeviceError = 14,
};

// Writes every entry of `archive` below `output_dir`; `output_file`, when
// given, receives the full path of the last file written.
UnpackStatus UnpackArchive(const base::FilePath& archive,
                           const base::FilePath& output_dir,
                           base::FilePath* output_file);

class ArchiveUnpacker {
 public:
  ArchiveUnpacker();
  ~ArchiveUnpacker();
  // kOk, kArchiveMissing or kArchiveUnreadable.
  UnpackStatus Open(const base::FilePath& archive);
  UnpackStatus Unpack(const base::FilePath& output_dir,
                      base::FilePath* output_file);
  std::optional<DWORD> error() const { return error_; }

 private:
  base::File file_;
  std::optional<DWORD> error_;
};

// The entry interface of the 7z reader for one unpack run.
class UnpackDelegate : public seven_zip::SevenZipEntryDelegate {
 public:
  UnpackDelegate(const base::FilePath& output_dir, base::FilePath* output_file);
  ~UnpackDelegate() override;

  void OnOpenFailure(seven_zip::SevenZipResult result) override;
  base::File RequestScratchFile() override;
  bool BeginFileEntry(const seven_zip::SevenZipEntry& entry,
                      std::span<uint8_t>& output) override;
  bool CreateDirectoryEntry(const seven_zip::SevenZipEntry& entry) override;
  bool FinishFileEntry(seven_zip::SevenZipResult result,
                       const seven_zip::SevenZipEntry& entry) override;

  UnpackStatus status() const { return status_; }
  std::optional<DWORD> error() const { return error_; }

 private:
  // False, with the status set, for a path that could leave the output
  // directory.
  bool CheckEntryPath(const base::FilePath& path);
  void Fail(UnpackStatus status);
  void KeepLastError();

  base::FilePath output_dir_;
  base::FilePath* output_file_;
  std::set<base::FilePath::StringType> created_directories_;
  std::optional<DWORD> error_;
  std::unique_ptr<UnbufferedFileWriter> writer_;
  UnpackStatus status_ = UnpackStatus::kOk;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_LZMA_UTIL_H_
