// File owns one open Windows file handle: it maps a fixed set of open flags
// onto CreateFileW, reads and writes by position or at the current position,
// locks, and turns Windows error codes into File::Error values.
#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <windows.h>

#include <stdint.h>

#include <optional>
#include <span>
#include <string>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace base {

// What File::GetInfo and GetFileInfo report. A fresh record is all zero.
struct FileInfo {
  int64_t size = 0;
  bool is_directory = false;
  // Never set by the queries here.
  bool is_symbolic_link = false;
  Time last_modified;
  Time last_accessed;
  Time creation_time;
};

class File {
 public:
  // Other code passes numeric combinations of these, so the values are fixed.
  enum Flags : uint32_t {
    kOpenExisting = 1 << 0,
    kCreateNew = 1 << 1,
    kOpenAlways = 1 << 2,
    kCreateAlways = 1 << 3,
    kOpenTruncated = 1 << 4,
    kRead = 1 << 5,
    kWrite = 1 << 6,
    kAppend = 1 << 7,
    kExclusiveRead = 1 << 8,
    kExclusiveWrite = 1 << 9,
    kAsync = 1 << 10,
    kTemporary = 1 << 11,
    kHidden = 1 << 12,
    kDeleteOnClose = 1 << 13,
    kWriteAttributes = 1 << 14,
    kShareDelete = 1 << 15,
    // Bit 16 has no effect.
    kBackupSemantics = 1 << 17,
    kExecute = 1 << 18,
    kSequentialScan = 1 << 19,
    kCanDeleteOnClose = 1 << 20,
    kNoExecute = 1 << 21,
  };

  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
    FILE_ERROR_MAX = -17,
  };

  enum class LockMode : int32_t {
    kShared = 0,
    kExclusive = 1,
  };

  // Passed to SetFilePointerEx unchanged.
  enum Whence : int32_t {
    kFromBegin = FILE_BEGIN,
    kFromCurrent = FILE_CURRENT,
    kFromEnd = FILE_END,
  };

  // No handle, FILE_ERROR_FAILED.
  File();
  File(const FilePath& path, uint32_t flags) : error_details_(FILE_OK) {
    Initialize(path, flags);
  }
  // Takes ownership of a real handle.
  explicit File(HANDLE handle);
  File(win::ScopedHandle handle, bool async);
  // Holds no file, only `error_details`.
  explicit File(Error error_details);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`; the previous handle, if any, is replaced. The test of
  // kNoExecute is inline so that a caller whose flags leave it out (nearly
  // every caller passes constant flags) does not link the execute denial of
  // temporary directories (file_no_execute.cc) with its path lookups and
  // security descriptors.
  void Initialize(const FilePath& path, uint32_t flags) {
    if (flags & kNoExecute)
      InitializeDenyingExecute(path, flags);
    else
      Open(path, flags, nullptr);
  }

  bool IsValid() const { return handle_.IsValid(); }
  HANDLE GetHandle() const { return handle_.Get(); }
  // Ownership passes to the caller.
  [[nodiscard]] HANDLE TakeHandle();

  Error error_details() const { return error_details_; }
  bool created() const { return created_; }
  bool async() const { return async_; }

  // Byte counts, or -1 on failure (a negative size or offset fails at once).
  // Reads give 0 at the end of the file.
  int Read(int64_t offset, char* data, int size);
  int ReadAtCurrentPos(char* data, int size);
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);

  // Spans above 2^31 - 1 bytes are a programming error.
  std::optional<size_t> Read(int64_t offset, std::span<uint8_t> data);
  std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data);
  std::optional<size_t> Write(int64_t offset, std::span<const uint8_t> data);
  std::optional<size_t> WriteAtCurrentPos(std::span<const uint8_t> data);
  // True only when every byte was written.
  bool WriteAndCheck(int64_t offset, std::span<const uint8_t> data);
  bool WriteAtCurrentPosAndCheck(std::span<const uint8_t> data);

  // The new position, or -1.
  int64_t Seek(Whence whence, int64_t offset);
  // The size, or -1.
  int64_t GetLength();
  // Grows with zeros or cuts; the file position stays where it was, even
  // beyond the new end.
  bool SetLength(int64_t length);
  bool SetTimes(Time last_access_time, Time last_modified_time);
  // Leaves `info` untouched on failure.
  bool GetInfo(FileInfo* info);

  // Locks the whole file without waiting.
  Error Lock(LockMode mode);
  Error Unlock();

  // A second handle on the same file; without a handle, a default File.
  File Duplicate() const;
  // The file goes when its last handle closes.
  bool DeleteOnClose(bool delete_on_close);
  bool Flush();
  // Keeps the error details and the created and async flags.
  void Close();

  static Error OSErrorToFileError(DWORD last_error);
  // The calling thread's last Windows error, converted.
  static Error GetLastFileError();
  static std::string ErrorToString(Error error);

 private:
  class ScopedTrace;

  // `deny_execute`, when set, runs on the path right after a successful
  // open, inside the open's trace slice and blocking scope.
  using DenyExecuteFunction = bool (*)(const FilePath& path);
  void InitializeDenyingExecute(const FilePath& path, uint32_t flags);
  void Open(const FilePath& path,
            uint32_t flags,
            DenyExecuteFunction deny_execute);
  void DoInitialize(const FilePath& path,
                    uint32_t flags,
                    DenyExecuteFunction deny_execute);
  int DoRead(const char* operation,
             const int64_t* offset,
             char* data,
             int size);
  int DoWrite(const char* operation,
              const int64_t* offset,
              const char* data,
              int size);

  win::ScopedHandle handle_;
  // Filled only while file tracing is on at open time.
  FilePath tracing_path_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

// FILE_OK and `info` filled when `path` exists and its information reads;
// FILE_ERROR_FAILED when it exists but the query fails; FILE_ERROR_NOT_FOUND
// otherwise.
File::Error FileInfoOrError(const FilePath& path, FileInfo* info);

}  // namespace base

#endif  // BASE_FILES_FILE_H_
