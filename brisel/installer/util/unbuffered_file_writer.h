// Writes one new file of known size past the system file cache: the content
// goes into one buffer aligned to the drive's physical sector size, out in
// sector-aligned writes, cut to its length and only then kept. Until the
// commit the file is marked for deletion, so an interrupted write leaves
// nothing behind.
#ifndef BRISEL_INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
#define BRISEL_INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace installer {

// What the drive said of its physical sector size.
struct DriveInfo {
  // The query's Windows error; 0 when the drive answered.
  DWORD error = 0;
  // Nothing when the answer had no sector size.
  std::optional<uint32_t> bytes_per_physical_sector;
};

// The outcomes of the sector-size query, as the histogram counts them.
enum class SectorSizeOutcome {
  kReported = 0,
  kQueryFailed = 1,
  kNoSize = 2,
  kTooLarge = 3,
  kNotPowerOfTwo = 4,
};

struct SectorSize {
  SectorSizeOutcome outcome;
  uint32_t bytes;  // What the writer uses.
};
SectorSize ClassifySectorSize(const DriveInfo& info);

// Opens the volume of `path` and asks for its access alignment.
DriveInfo QueryDriveInfo(const base::FilePath& path);

class UnbufferedFileWriter {
 public:
  // The sector query and a watcher of each write, for tests: Wine's volume
  // query and alignment checks do not show what Windows would do.
  using DriveQuery = DriveInfo (*)(const base::FilePath& path);
  using WriteWatcher = void (*)(uint64_t offset,
                                size_t length,
                                const void* address);
  static void SetDriveQueryForTesting(DriveQuery query);
  static void SetWriteWatcherForTesting(WriteWatcher watcher);
  // Lets the next writer report its sector size again.
  static void ResetSectorSizeReportForTesting();

  // A writer, or the Windows error code of the failure.
  static std::variant<std::unique_ptr<UnbufferedFileWriter>, DWORD> Create(
      const base::FilePath& path,
      int64_t size);

  UnbufferedFileWriter(const UnbufferedFileWriter&) = delete;
  UnbufferedFileWriter& operator=(const UnbufferedFileWriter&) = delete;
  // Without a commit, closing the file deletes it.
  ~UnbufferedFileWriter();

  // The buffer after the data bytes.
  std::span<uint8_t> FreeSpace();
  void MarkWritten(size_t n);
  // 0 on success, else the Windows error code.
  DWORD Commit(std::optional<base::Time> last_modified_time = std::nullopt);

  uint32_t sector_size() const { return sector_size_; }
  size_t capacity() const { return capacity_; }

 private:
  using Release = void (*)(void* address);
  UnbufferedFileWriter(base::File file, uint32_t sector_size);
  void ReleaseBuffer();

  base::File file_;
  uint32_t sector_size_;
  uint8_t* buffer_ = nullptr;
  Release release_ = nullptr;
  size_t capacity_ = 0;
  size_t data_size_ = 0;
  size_t flushed_ = 0;
  uint64_t bytes_written_ = 0;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_UNBUFFERED_FILE_WRITER_H_
