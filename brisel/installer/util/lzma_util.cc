#include "brisel/installer/util/lzma_util.h"

#include <cstdint>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"
#include "brisel/installer/util/unbuffered_file_writer.h"

namespace installer {

using seven_zip::SevenZipEntry;
using seven_zip::SevenZipResult;

namespace {

UnpackStatus StatusForResult(SevenZipResult result, UnpackStatus otherwise) {
  switch (result) {
    case SevenZipResult::kOutOfMemory:
      return UnpackStatus::kOutOfMemory;
    case SevenZipResult::kIoError:
      return UnpackStatus::kDeviceError;
    case SevenZipResult::kDiskFull:
      return UnpackStatus::kDiskFull;
    case SevenZipResult::kNameMissing:
      return UnpackStatus::kEntryNameMissing;
    default:
      return otherwise;
  }
}

}  // namespace

UnpackStatus UnpackArchive(const base::FilePath& archive,
                           const base::FilePath& output_dir,
                           base::FilePath* output_file) {
  VLOG(1) << "Opening archive " << archive;
  ArchiveUnpacker unpacker;
  UnpackStatus status = unpacker.Open(archive);
  if (status != UnpackStatus::kOk) {
    ::SetLastError(unpacker.error().value_or(0));
    PLOG(ERROR) << "Unable to open install archive: " << archive;
  } else {
    VLOG(1) << "Uncompressing archive to path " << output_dir;
    status = unpacker.Unpack(output_dir, output_file);
    if (status == UnpackStatus::kOk)
      return status;
    ::SetLastError(unpacker.error().value_or(0));
    PLOG(ERROR) << "Unable to uncompress archive: " << archive;
  }
  if (unpacker.error() == static_cast<DWORD>(ERROR_DISK_FULL))
    return UnpackStatus::kDiskFull;
  if (unpacker.error() == static_cast<DWORD>(ERROR_IO_DEVICE))
    return UnpackStatus::kDeviceError;
  return status;
}

ArchiveUnpacker::ArchiveUnpacker() = default;
ArchiveUnpacker::~ArchiveUnpacker() = default;

UnpackStatus ArchiveUnpacker::Open(const base::FilePath& archive) {
  HANDLE handle = ::CreateFileW(archive.value().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    error_ = error;
    return base::File::OSErrorToFileError(error) ==
                   base::File::FILE_ERROR_NOT_FOUND
               ? UnpackStatus::kArchiveMissing
               : UnpackStatus::kArchiveUnreadable;
  }
  file_ = base::File(handle);
  return UnpackStatus::kOk;
}

UnpackStatus ArchiveUnpacker::Unpack(const base::FilePath& output_dir,
                                     base::FilePath* output_file) {
  UnpackDelegate delegate(output_dir, output_file);
  std::unique_ptr<seven_zip::SevenZipReader> reader =
      seven_zip::SevenZipReader::Create(file_.Duplicate(), delegate);
  if (reader)
    reader->ExtractAll();
  error_ = delegate.error();
  return delegate.status();
}

UnpackDelegate::UnpackDelegate(const base::FilePath& output_dir,
                               base::FilePath* output_file)
    : output_dir_(output_dir), output_file_(output_file) {}

UnpackDelegate::~UnpackDelegate() = default;

void UnpackDelegate::Fail(UnpackStatus status) {
  // The status describes the first failure.
  if (status_ == UnpackStatus::kOk)
    status_ = status;
}

void UnpackDelegate::KeepLastError() {
  const DWORD error = ::GetLastError();
  if (error != 0 && !error_)
    error_ = error;
}

void UnpackDelegate::OnOpenFailure(SevenZipResult result) {
  if (result == SevenZipResult::kCrcMismatch ||
      result == SevenZipResult::kMalformed ||
      result == SevenZipResult::kUnsupportedMethod) {
    KeepLastError();
  }
  // An encrypted header, or anything else that kept the archive shut, counts
  // as damage: never as success.
  Fail(StatusForResult(result, UnpackStatus::kArchiveDamaged));
}

base::File UnpackDelegate::RequestScratchFile() {
  base::FilePath path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (base::CreateTemporaryFileInDir(output_dir_, &path)) {
    handle = ::CreateFileW(path.value().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) {
    KeepLastError();
    Fail(UnpackStatus::kOutputFailed);
    if (!path.empty())
      base::DeleteFile(path);
    return base::File();
  }
  return base::File(handle);
}

bool UnpackDelegate::CheckEntryPath(const base::FilePath& path) {
  // Besides "..", an absolute or drive-relative name would also leave the
  // output directory, and a device name opens the device wherever it stands.
  const std::wstring& value = path.value();
  bool escapes = path.ReferencesParent() || path.IsAbsolute() ||
                 value.find(L':') != std::wstring::npos ||
                 value.front() == L'\\' || value.front() == L'/';
  for (const std::wstring& component : path.GetComponents())
    escapes = escapes || base::NamesDevice(component);
  if (!escapes)
    return true;
  PLOG(ERROR) << "Path contains a parent directory traversal which is not "
                 "allowed because it could become a security issue: "
              << path;
  Fail(UnpackStatus::kOutputFailed);
  return false;
}

bool UnpackDelegate::BeginFileEntry(const SevenZipEntry& entry,
                                    std::span<uint8_t>& output) {
  if (!CheckEntryPath(entry.file_path))
    return false;
  // The reader bounds the size by the entry's folder; what the writer cannot
  // even be asked for is refused here too.
  if (entry.file_size > static_cast<uint64_t>(INT64_MAX)) {
    LOG(ERROR) << "Entry too large: " << entry.file_size;
    Fail(UnpackStatus::kEntryFailed);
    return false;
  }
  const base::FilePath full_path = output_dir_.Append(entry.file_path);
  if (output_file_)
    *output_file_ = full_path;
  const base::FilePath parent = full_path.DirName();
  if (!created_directories_.contains(parent.value()) &&
      base::CreateDirectory(parent)) {
    created_directories_.insert(parent.value());
  }
  auto created = UnbufferedFileWriter::Create(
      full_path, static_cast<int64_t>(entry.file_size));
  if (const DWORD* error = std::get_if<DWORD>(&created)) {
    if (!error_)
      error_ = *error;
    ::SetLastError(*error);
    PLOG(ERROR) << "Invalid file";
    Fail(UnpackStatus::kOutputFailed);
    return false;
  }
  writer_ = std::move(std::get<0>(created));
  output = writer_->FreeSpace().first(entry.file_size);
  ::SetLastError(0);
  return true;
}

bool UnpackDelegate::CreateDirectoryEntry(const SevenZipEntry& entry) {
  if (!CheckEntryPath(entry.file_path))
    return false;
  const base::FilePath path = output_dir_.Append(entry.file_path);
  if (created_directories_.contains(path.value()))
    return true;
  if (!base::CreateDirectory(path)) {
    KeepLastError();
    Fail(UnpackStatus::kOutputFailed);
    return false;
  }
  created_directories_.insert(path.value());
  return true;
}

bool UnpackDelegate::FinishFileEntry(SevenZipResult result,
                                     const SevenZipEntry& entry) {
  // Destroyed on the way out, which deletes a file left unfinished.
  std::unique_ptr<UnbufferedFileWriter> writer = std::move(writer_);
  if (result == SevenZipResult::kOk && writer) {
    writer->MarkWritten(entry.file_size);
    const std::optional<base::Time> time =
        entry.last_modified_time.is_null()
            ? std::nullopt
            : std::optional(entry.last_modified_time);
    const DWORD error = writer->Commit(time);
    if (error != 0) {
      if (!error_)
        error_ = error;
      Fail(UnpackStatus::kEntryFailed);
      return false;
    }
    return true;
  }
  KeepLastError();
  if (result == SevenZipResult::kNameMissing)
    LOG(ERROR) << "Couldn't get file name";
  Fail(StatusForResult(result, UnpackStatus::kEntryFailed));
  return false;
}

}  // namespace installer
