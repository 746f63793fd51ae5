/*
 * Wraps a Windows file handle for opening, positioned and sequential I/O, locking and metadata.
 * Opening translates the flag bits into CreateFileW arguments and records either the handle or a
 * converted error, so callers check validity before they go on. The operations that need a handle
 * stop the process without one, and failures of the system calls come back as return values.
 * Overloads on spans funnel into the integer ones, which share one read and one write routine.
 * Calls that may wait on the disk mostly announce it through a blocking scope, and a trace slice
 * records the path kept at open time.
 */
#include "base/files/file.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

#ifndef ERROR_DISK_RESOURCES_EXHAUSTED
// Defined only when the Windows headers lack the macro, so that OSErrorToFileError can name the
// code either way.
constexpr DWORD ERROR_DISK_RESOURCES_EXHAUSTED = 314;
#endif

constexpr char kFileTraceCategory[] = "disabled-by-default-file";

trace_event::TraceCategory* FileTraceCategory() {
  return TRACE_EVENT_CATEGORY(kFileTraceCategory);
}

// The record that passes a 64-bit file offset to ReadFile and WriteFile.
OVERLAPPED OverlappedAt(const int64_t* offset) {
  // Zeroed throughout, so the event handle is null. With a null offset the record stays zero, and
  // DoRead and DoWrite pass no record at all.
  OVERLAPPED overlapped = {};
  if (offset) {
    // The offset is split into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(*offset);
    overlapped.OffsetHigh = static_cast<DWORD>(*offset >> 32);
  }
  return overlapped;
}

}  // namespace

// A slice in the file category with the file's tracing path and a size. Costs
// one byte test while the category is off.
class File::ScopedTrace {
 public:
  ScopedTrace(const File* file, const char* name, int64_t size) : name_(name) {
    trace_event::TraceCategory* category = FileTraceCategory();
    if (!category->is_enabled()) {
      return;
    }
    // Remembers that a begin event went out, so the destructor emits an end exactly for those
    // slices, even if the category is switched on or off in between.
    begun_ = true;
    trace_event::TracedDictionary args;
    // Empty when tracing was off as the file was opened, or when the File was built from a handle.
    args.Add("path", file->tracing_path_.ToUTF8());
    args.Add("size", size);
    trace_event::EmitTraceEvent(category, trace_event::TraceEventPhase::kBegin,
                                name_, std::move(args));
  }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;
  ~ScopedTrace() {
    if (begun_) {
      trace_event::EmitTraceEvent(FileTraceCategory(),
                                  trace_event::TraceEventPhase::kEnd, name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the slice; the callers here pass string
  // literals.
  const char* const name_;
  bool begun_ = false;
};

File::File() = default;

// Leaves async_ false, whatever mode the handle was opened in. Use the two-argument constructor
// for an overlapped handle.
File::File(HANDLE handle) : handle_(handle), error_details_(FILE_OK) {}

File::File(win::ScopedHandle handle, bool async)
    : handle_(std::move(handle)), error_details_(FILE_OK), async_(async) {}

File::File(Error error_details) : error_details_(error_details) {}

// The moved-from File gives up its handle but keeps its error details and flags, so ask IsValid,
// not error_details, whether it still holds a file.
File::File(File&& other) noexcept
    : handle_(std::move(other.handle_)),
      tracing_path_(std::move(other.tracing_path_)),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the very handle it is meant to keep.
  if (this == &other) {
    return *this;
  }
  // Runs before tracing_path_ is replaced, so the close slice names the old file.
  Close();
  handle_ = std::move(other.handle_);
  tracing_path_ = std::move(other.tracing_path_);
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  return *this;
}

File::~File() {
  Close();
}

void File::Open(const FilePath& path,
                uint32_t flags,
                DenyExecuteFunction deny_execute) {
  // Refuses paths with a parent reference before touching the file system. The Windows last error
  // is set too, so callers that read it instead of error_details see the same answer.
  if (path.ReferencesParent()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  if (FileTraceCategory()->is_enabled()) {
    // Must precede the trace object, whose constructor reads this path.
    tracing_path_ = path;
  }
  ScopedTrace trace(this, "File::Initialize", 0);
  DoInitialize(path, flags, deny_execute);
}

void File::DoInitialize(const FilePath& path,
                        uint32_t flags,
                        DenyExecuteFunction deny_execute) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);

  DWORD disposition = 0;
  // Exactly one disposition is used, and the first match wins: kOpenTruncated with kCreateAlways
  // becomes TRUNCATE_EXISTING, which fails if the file is missing.
  if (flags & kOpenTruncated) {
    disposition = TRUNCATE_EXISTING;
  } else if (flags & kCreateAlways) {
    disposition = CREATE_ALWAYS;
  } else if (flags & kOpenAlways) {
    disposition = OPEN_ALWAYS;
  } else if (flags & kCreateNew) {
    disposition = CREATE_NEW;
  } else if (flags & kOpenExisting) {
    disposition = OPEN_EXISTING;
  }
  // Catches flags without any opening mode, such as kRead alone.
  CHECK(disposition) << "File flags name no way to open: " << flags;

  DWORD access = 0;
  if (flags & kWrite) {
    access = GENERIC_WRITE;
  }
  if (flags & kAppend) {
    // Assigns rather than adds, so kAppend drops the general write access of kWrite. Without the
    // right to write at arbitrary places, data goes to the end of the file. The rights below are
    // added with |= and so must come after this.
    access = FILE_APPEND_DATA;
  }
  if (flags & kRead) {
    access |= GENERIC_READ;
  }
  if (flags & kWriteAttributes) {
    access |= FILE_WRITE_ATTRIBUTES;
  }
  // Windows demands the DELETE right for the disposition change that DeleteOnClose makes on an
  // open handle.
  if (flags & kCanDeleteOnClose) {
    access |= DELETE;
  }
  if (flags & kExecute) {
    access |= GENERIC_EXECUTE;
  }
  // Asking to execute a file and to deny its execution contradict each other.
  CHECK(!(flags & kExecute) || !(flags & kNoExecute));

  // Read and write sharing are granted unless an exclusive flag takes them away, while delete
  // sharing must be asked for. Without flags, others may read and write the file but not delete or
  // rename it.
  DWORD sharing = 0;
  if (!(flags & kExclusiveRead)) {
    sharing |= FILE_SHARE_READ;
  }
  if (!(flags & kExclusiveWrite)) {
    sharing |= FILE_SHARE_WRITE;
  }
  if (flags & kShareDelete) {
    sharing |= FILE_SHARE_DELETE;
  }

  DWORD create_flags = 0;
  if (flags & kAsync) {
    create_flags |= FILE_FLAG_OVERLAPPED;
  }
  if (flags & kTemporary) {
    create_flags |= FILE_ATTRIBUTE_TEMPORARY;
  }
  if (flags & kHidden) {
    create_flags |= FILE_ATTRIBUTE_HIDDEN;
  }
  if (flags & kDeleteOnClose) {
    create_flags |= FILE_FLAG_DELETE_ON_CLOSE;
  }
  // Windows needs this flag to open a directory.
  if (flags & kBackupSemantics) {
    create_flags |= FILE_FLAG_BACKUP_SEMANTICS;
  }
  if (flags & kSequentialScan) {
    create_flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  }

  // The null security attributes give the file a default descriptor and keep child processes from
  // inheriting the handle.
  handle_.Set(::CreateFileW(path.value().c_str(), access, sharing, nullptr,
                            disposition, create_flags, nullptr));
  if (handle_.IsValid()) {
    error_details_ = FILE_OK;
    async_ = (flags & kAsync) != 0;
    if (flags & kOpenAlways) {
      // OPEN_ALWAYS succeeds either way and reports an existing file only through the last error,
      // so nothing that changes that value may come between the open and this test.
      created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
    } else if (flags & (kCreateAlways | kCreateNew)) {
      // Also true when CREATE_ALWAYS replaced an existing file.
      created_ = true;
    }
    // Runs after the last error has been used, since its own system calls could overwrite it. The
    // open stands whatever it returns.
    if (deny_execute) {
      deny_execute(path);
    }
  } else {
    error_details_ = OSErrorToFileError(::GetLastError());
  }
}

// Afterwards this File is invalid, and its destructor closes nothing.
HANDLE File::TakeHandle() {
  return handle_.Take();
}

// Serves both kinds of read: a null offset means the current position. `operation` goes into the
// blocking scope's location, so a wait is attributed to the public method rather than to this
// helper.
int File::DoRead(const char* operation,
                 const int64_t* offset,
                 char* data,
                 int size) {
  CHECK(IsValid());
  // Must come before the cast to DWORD, which would turn a size of -1 into 4294967295.
  if (size < 0 || (offset && *offset < 0)) {
    return -1;
  }
  ScopedBlockingCall scoped_blocking_call(
      Location(operation, __FILE__, __LINE__), BlockingType::kMayBlock);
  ScopedTrace trace(this, offset ? "File::Read" : "File::ReadAtCurrentPos",
                    size);
  OVERLAPPED overlapped = OverlappedAt(offset);
  DWORD bytes_read = 0;
  if (::ReadFile(handle_.Get(), data, static_cast<DWORD>(size), &bytes_read,
                 offset ? &overlapped : nullptr)) {
    // May be less than size, for example 30 when 100 bytes are asked for and 30 remain.
    return static_cast<int>(bytes_read);
  }
  // A read with an explicit offset at or past the end fails with this code, while one at the
  // current position succeeds with zero bytes. Both give the caller 0.
  if (::GetLastError() == ERROR_HANDLE_EOF) {
    return 0;
  }
  return -1;
}

// Mirrors DoRead without an end-of-file case, since writing past the end extends the file. A short
// count is returned as it is; the AndCheck methods turn it into false.
int File::DoWrite(const char* operation,
                  const int64_t* offset,
                  const char* data,
                  int size) {
  CHECK(IsValid());
  if (size < 0 || (offset && *offset < 0)) {
    return -1;
  }
  ScopedBlockingCall scoped_blocking_call(
      Location(operation, __FILE__, __LINE__), BlockingType::kMayBlock);
  ScopedTrace trace(this, offset ? "File::Write" : "File::WriteAtCurrentPos",
                    size);
  OVERLAPPED overlapped = OverlappedAt(offset);
  DWORD bytes_written = 0;
  if (::WriteFile(handle_.Get(), data, static_cast<DWORD>(size), &bytes_written,
                  offset ? &overlapped : nullptr)) {
    return static_cast<int>(bytes_written);
  }
  return -1;
}

int File::Read(int64_t offset, char* data, int size) {
  return DoRead("Read", &offset, data, size);
}

int File::ReadAtCurrentPos(char* data, int size) {
  return DoRead("ReadAtCurrentPos", nullptr, data, size);
}

int File::Write(int64_t offset, const char* data, int size) {
  return DoWrite("Write", &offset, data, size);
}

int File::WriteAtCurrentPos(const char* data, int size) {
  return DoWrite("WriteAtCurrentPos", nullptr, data, size);
}

namespace {

// The check guards the cast: a span of 2^31 bytes would otherwise become a negative size.
int CheckedSpanSize(size_t size) {
  CHECK_LE(size, static_cast<size_t>(std::numeric_limits<int>::max()));
  return static_cast<int>(size);
}

// Keeps failure apart from zero: -1 becomes empty, while 0, as at the end of a file, stays a count
// of 0.
std::optional<size_t> CountOrEmpty(int result) {
  if (result < 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(result);
}

}  // namespace

std::optional<size_t> File::Read(int64_t offset, std::span<uint8_t> data) {
  return CountOrEmpty(Read(offset, reinterpret_cast<char*>(data.data()),
                           CheckedSpanSize(data.size())));
}

std::optional<size_t> File::ReadAtCurrentPos(std::span<uint8_t> data) {
  return CountOrEmpty(ReadAtCurrentPos(reinterpret_cast<char*>(data.data()),
                                       CheckedSpanSize(data.size())));
}

std::optional<size_t> File::Write(int64_t offset,
                                  std::span<const uint8_t> data) {
  return CountOrEmpty(Write(offset, reinterpret_cast<const char*>(data.data()),
                            CheckedSpanSize(data.size())));
}

std::optional<size_t> File::WriteAtCurrentPos(std::span<const uint8_t> data) {
  return CountOrEmpty(
      WriteAtCurrentPos(reinterpret_cast<const char*>(data.data()),
                        CheckedSpanSize(data.size())));
}

bool File::WriteAndCheck(int64_t offset, std::span<const uint8_t> data) {
  std::optional<size_t> written = Write(offset, data);
  // A partial write fails here although its bytes are already in the file. An empty span passes if
  // the zero-byte write itself succeeds.
  return written && *written == data.size();
}

bool File::WriteAtCurrentPosAndCheck(std::span<const uint8_t> data) {
  std::optional<size_t> written = WriteAtCurrentPos(data);
  return written && *written == data.size();
}

// For example, kFromEnd with offset -10 in a file of 100 bytes gives 90. A target before the start
// fails, while one beyond the end is allowed and does not grow the file.
int64_t File::Seek(Whence whence, int64_t offset) {
  CHECK(IsValid());
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::Seek", offset);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  if (!::SetFilePointerEx(handle_.Get(), distance, &position,
                          static_cast<DWORD>(whence))) {
    return -1;
  }
  return position.QuadPart;
}

int64_t File::GetLength() {
  CHECK(IsValid());
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::GetLength", 0);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_.Get(), &size)) {
    return -1;
  }
  return size.QuadPart;
}

bool File::SetLength(int64_t length) {
  CHECK(IsValid());
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::SetLength", length);
  LARGE_INTEGER zero = {};
  LARGE_INTEGER saved_position;
  // Moving by zero from the current position changes nothing and reports where the pointer is.
  if (!::SetFilePointerEx(handle_.Get(), zero, &saved_position, FILE_CURRENT)) {
    return false;
  }
  LARGE_INTEGER new_end;
  new_end.QuadPart = length;
  // SetEndOfFile cuts or extends at the file pointer, so the pointer has to visit the new end
  // first. With the pointer at 100 and a length of 40, the file ends at 40 and the pointer returns
  // to 100.
  if (!::SetFilePointerEx(handle_.Get(), new_end, nullptr, FILE_BEGIN)) {
    return false;
  }
  if (!::SetEndOfFile(handle_.Get())) {
    return false;
  }
  return ::SetFilePointerEx(handle_.Get(), saved_position, nullptr,
                            FILE_BEGIN) != 0;
}

bool File::SetTimes(Time last_access_time, Time last_modified_time) {
  CHECK(IsValid());
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::SetTimes", 0);
  FILETIME last_access = last_access_time.ToFileTime();
  FILETIME last_modified = last_modified_time.ToFileTime();
  // The null argument leaves the creation time unchanged.
  return ::SetFileTime(handle_.Get(), nullptr, &last_access, &last_modified) !=
         0;
}

bool File::GetInfo(FileInfo* info) {
  CHECK(IsValid());
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::GetInfo", 0);
  BY_HANDLE_FILE_INFORMATION file_info;
  if (!::GetFileInformationByHandle(handle_.Get(), &file_info)) {
    return false;
  }
  // With the top bit clear, the combined 64-bit size cannot turn negative.
  CHECK(!(file_info.nFileSizeHigh & 0x80000000u));
  // Widened before the shift, which would otherwise lose the high half: high 1 and low 5 give
  // 4294967301.
  info->size = (static_cast<int64_t>(file_info.nFileSizeHigh) << 32) +
               file_info.nFileSizeLow;
  info->is_directory =
      (file_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->is_symbolic_link = false;
  info->last_modified = Time::FromFileTime(file_info.ftLastWriteTime);
  info->last_accessed = Time::FromFileTime(file_info.ftLastAccessTime);
  info->creation_time = Time::FromFileTime(file_info.ftCreationTime);
  return true;
}

File::Error File::Lock(LockMode mode) {
  CHECK(IsValid());
  CHECK(mode == LockMode::kShared || mode == LockMode::kExclusive);
  ScopedTrace trace(this, "File::Lock", 0);
  // Makes a conflicting lock fail at once with ERROR_LOCK_VIOLATION, which callers see as
  // FILE_ERROR_ACCESS_DENIED, not FILE_ERROR_IN_USE.
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (mode == LockMode::kExclusive) {
    flags |= LOCKFILE_EXCLUSIVE_LOCK;
  }
  // The zeroed record starts the range at byte 0, and the two MAXDWORD halves make it 2^64 - 1
  // bytes long, so later growth of the file is covered too.
  OVERLAPPED overlapped = {};
  if (!::LockFileEx(handle_.Get(), flags, 0, MAXDWORD, MAXDWORD, &overlapped)) {
    return GetLastFileError();
  }
  return FILE_OK;
}

File::Error File::Unlock() {
  CHECK(IsValid());
  ScopedTrace trace(this, "File::Unlock", 0);
  // Windows releases only a range that matches the locked one exactly, so keep start and length in
  // step with Lock.
  OVERLAPPED overlapped = {};
  if (!::UnlockFileEx(handle_.Get(), 0, MAXDWORD, MAXDWORD, &overlapped)) {
    return GetLastFileError();
  }
  return FILE_OK;
}

// Both handles refer to one open file and share its position, so a seek through one moves the
// other. The copy takes over async_, but not created_ or the tracing path.
File File::Duplicate() const {
  if (!IsValid()) {
    return File();
  }
  ScopedTrace trace(this, "File::Duplicate", 0);
  HANDLE other = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle_.Get(),
                         ::GetCurrentProcess(), &other, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return File(GetLastFileError());
  }
  return File(win::ScopedHandle(other), async_);
}

// Needs a handle with the DELETE right, for instance one opened with kCanDeleteOnClose. Passing
// false withdraws an earlier request.
bool File::DeleteOnClose(bool delete_on_close) {
  CHECK(IsValid());
  FILE_DISPOSITION_INFO disposition = {delete_on_close};
  return ::SetFileInformationByHandle(handle_.Get(), FileDispositionInfo,
                                      &disposition, sizeof(disposition)) != 0;
}

bool File::Flush() {
  CHECK(IsValid());
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::Flush", 0);
  return ::FlushFileBuffers(handle_.Get()) != 0;
}

void File::Close() {
  // The destructor and move assignment come through here as well, so a File without a handle
  // leaves no slice and enters no blocking scope.
  if (!handle_.IsValid()) {
    return;
  }
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  ScopedTrace trace(this, "File::Close", 0);
  handle_.Close();
}

// static
File::Error File::OSErrorToFileError(DWORD last_error) {
  switch (last_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FILE_ERROR_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return FILE_ERROR_TOO_MANY_OPENED;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
      return FILE_ERROR_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return FILE_ERROR_NO_MEMORY;
    case ERROR_NOT_READY:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_IO_DEVICE:
    case ERROR_DISK_OPERATION_FAILED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return FILE_ERROR_IO;
    // The three replacement codes come from ReplaceFile and are reported like a sharing violation,
    // as a file in use.
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return FILE_ERROR_IN_USE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_DISK_RESOURCES_EXHAUSTED:
      return FILE_ERROR_NO_SPACE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FILE_ERROR_EXISTS;
    case ERROR_USER_MAPPED_FILE:
      return FILE_ERROR_INVALID_OPERATION;
    // Takes in unlisted codes and also 0, so calling this without a real error still gives a
    // failure, never FILE_OK.
    default:
      return FILE_ERROR_FAILED;
  }
}

// static
File::Error File::GetLastFileError() {
  // Call it straight after the failing function, because later system calls may overwrite the
  // thread's last error.
  return OSErrorToFileError(::GetLastError());
}

// static
std::string File::ErrorToString(Error error) {
  // Indexed by the negated error value, so the order must follow the enum: FILE_ERROR_IN_USE is -2
  // and finds entry 2. A new error needs its name at the matching place.
  static constexpr const char* kNames[] = {
      "FILE_OK",
      "FILE_ERROR_FAILED",
      "FILE_ERROR_IN_USE",
      "FILE_ERROR_EXISTS",
      "FILE_ERROR_NOT_FOUND",
      "FILE_ERROR_ACCESS_DENIED",
      "FILE_ERROR_TOO_MANY_OPENED",
      "FILE_ERROR_NO_MEMORY",
      "FILE_ERROR_NO_SPACE",
      "FILE_ERROR_NOT_A_DIRECTORY",
      "FILE_ERROR_INVALID_OPERATION",
      "FILE_ERROR_SECURITY",
      "FILE_ERROR_ABORT",
      "FILE_ERROR_NOT_A_FILE",
      "FILE_ERROR_NOT_EMPTY",
      "FILE_ERROR_INVALID_URL",
      "FILE_ERROR_IO",
  };
  // Keeps the index between 0 and 16. FILE_ERROR_MAX, -17, is only a bound and has no name.
  CHECK(error <= FILE_OK && error > FILE_ERROR_MAX)
      << "Unknown file error " << static_cast<int>(error);
  return kNames[-static_cast<int>(error)];
}

}  // namespace base
