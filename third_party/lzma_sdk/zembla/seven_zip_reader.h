// Reads a 7z archive from an open file and hands each entry to a delegate,
// decoding file contents straight into memory the delegate provides. Solid
// folders are decoded once into a mapped scratch file.
#ifndef THIRD_PARTY_LZMA_SDK_ZEMBLA_SEVEN_ZIP_READER_H_
#define THIRD_PARTY_LZMA_SDK_ZEMBLA_SEVEN_ZIP_READER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace seven_zip {

enum class SevenZipResult : int32_t {
  // An in-page error with a status not listed below.
  kUnknownInPageError = 0,
  kOk = 1,
  kOutOfMemory = 2,
  kCrcMismatch = 3,
  kMappingFailed = 4,
  kMalformed = 5,
  kIoError = 6,
  kDiskFull = 7,
  kNameMissing = 8,
  kUnsupportedMethod = 9,
  kEncryptedHeader = 10,
};

struct SevenZipEntry {
  base::FilePath file_path;
  uint64_t file_size = 0;
  base::Time last_modified_time;
  bool is_directory = false;
};

class SevenZipEntryDelegate {
 public:
  virtual ~SevenZipEntryDelegate() = default;
  virtual void OnOpenFailure(SevenZipResult result) = 0;
  // A file the reader may use as scratch space.
  virtual base::File RequestScratchFile() = 0;
  // Whether to decode the entry; on true `output` must be exactly the
  // entry's size.
  virtual bool BeginFileEntry(const SevenZipEntry& entry,
                              std::span<uint8_t>& output) = 0;
  virtual bool CreateDirectoryEntry(const SevenZipEntry& entry) = 0;
  virtual bool FinishFileEntry(SevenZipResult result,
                               const SevenZipEntry& entry) = 0;
};

// The status of an in-page error as a result.
SevenZipResult ResultForInPageStatus(int32_t status);

class SevenZipReader {
 public:
  // Nothing, after `OnOpenFailure`, when the archive cannot be opened.
  static std::unique_ptr<SevenZipReader> Create(
      base::File file,
      SevenZipEntryDelegate& delegate);
  SevenZipReader(const SevenZipReader&) = delete;
  SevenZipReader& operator=(const SevenZipReader&) = delete;
  ~SevenZipReader();

  // Entries in archive order, until all are done or a delegate step says
  // stop.
  void ExtractAll();

 private:
  struct State;
  SevenZipReader(base::File file, SevenZipEntryDelegate& delegate);
  SevenZipResult Open();
  SevenZipResult ProbeHeader();
  bool ExtractEntry(uint32_t index);
  // Whether the entry's size is borne out by its folder: no larger than the
  // folder's unpacked size, which its files' sizes add up to and which its
  // archive's length can bear.
  SevenZipResult CheckEntrySize(uint32_t index);
  SevenZipResult ExtractFile(uint32_t index, std::span<uint8_t> output);
  SevenZipResult DecodeFolder(uint32_t folder, std::span<uint8_t> output);
  bool EnsureScratchFile();

  std::unique_ptr<State> state_;
  // The address ranges the in-page guard of the current entry watches.
  std::vector<std::span<const uint8_t>>* current_ranges_ = nullptr;
  SevenZipEntryDelegate& delegate_;
};

}  // namespace seven_zip

#endif  // THIRD_PARTY_LZMA_SDK_ZEMBLA_SEVEN_ZIP_READER_H_
