// The probes of file_util.h (existence, access, information, links, the
// absolute and long forms of a path, the current directory), apart from the
// operations that change the file system: a program that only asks about
// paths (the temp-directory checks of File among them) links none of the
// delete, copy and replace code and what that code reaches (the feature
// list, the replace-file histograms).
#include <windows.h>

#include <stdlib.h>

#include <string>
#include <string_view>

#include "base/files/file_util.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/scoped_handle.h"

namespace base {

// False stands for every failure of the query, such as denied access to the parent, and not just
// for a missing path; a caller that must tell them apart reads the last error.
bool PathExists(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
  // test a missing path would pass for a directory.
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathHasAccess(const FilePath& path,
                   DWORD directory_access,
                   DWORD file_access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The open itself is the probe, so the system's own access check gives the answer. CreateFileW
  // opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Full sharing keeps the probe from
  // failing other openers, but a file that someone else holds without the needed sharing still
  // gives false.
  win::ScopedHandle handle(::CreateFileW(
      path.value().c_str(), is_directory ? directory_access : file_access,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING,
      is_directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL,
      nullptr));
  return handle.IsValid();
}

bool PathIsWritable(const FilePath& path) {
  // For a directory, writable means that files may be added to it.
  return PathHasAccess(path, FILE_ADD_FILE, GENERIC_WRITE);
}

bool GetFileInfo(const FilePath& path, FileInfo* info) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard,
                              &attributes)) {
    return false;
  }
  info->is_directory =
      (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->size = 0;
  if (!info->is_directory) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. With a high half of 1 and a low half of 5 the size is 4294967296 + 5 =
    // 4294967301.
    info->size = static_cast<int64_t>(
        (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) |
        attributes.nFileSizeLow);
  }
  info->last_modified = Time::FromFileTime(attributes.ftLastWriteTime);
  info->last_accessed = Time::FromFileTime(attributes.ftLastAccessTime);
  info->creation_time = Time::FromFileTime(attributes.ftCreationTime);
  return true;
}

std::optional<int64_t> QueryFileSize(const FilePath& path) {
  FileInfo info;
  if (!GetFileInfo(path, &info)) {
    return std::nullopt;
  }
  // A directory yields 0 here, not an empty optional.
  return info.size;
}

bool IsLink(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the handle would be on the
  // target and the tag read below would be the wrong one.
  win::ScopedHandle handle(::CreateFileW(
      path.value().c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (handle.IsValid()) {
    FILE_ATTRIBUTE_TAG_INFO tag_info = {};
    // The reparse attribute alone does not make a link, since other features use reparse points
    // too; the tag decides.
    return ::GetFileInformationByHandleEx(handle.Get(), FileAttributeTagInfo,
                                          &tag_info, sizeof(tag_info)) &&
           IsReparseTagNameSurrogate(tag_info.ReparseTag);
  }
  // An entry that refuses to be opened can still be described by its parent's listing, so the
  // search is the second source for the tag.
  WIN32_FIND_DATAW find_data;
  HANDLE find_handle = ::FindFirstFileW(path.value().c_str(), &find_data);
  if (find_handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  ::FindClose(find_handle);
  // The search reports the reparse tag in its first reserved word.
  return IsReparseTagNameSurrogate(find_data.dwReserved0);
}

FilePath MakeAbsoluteFilePath(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  wchar_t buffer[MAX_PATH];
  // The path is made absolute as text, against the current directory and with ".." folded, so it
  // need not exist. A result over 259 characters does not fit with its terminator and fails.
  if (!_wfullpath(buffer, path.value().c_str(), MAX_PATH)) {
    return FilePath();
  }
  return FilePath(buffer);
}

FilePath MakeLongFilePath(const FilePath& path) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  DWORD needed = ::GetLongPathNameW(path.value().c_str(), nullptr, 0);
  if (needed == 0) {
    return FilePath();
  }
  std::wstring buffer(needed, L'\0');
  DWORD length =
      ::GetLongPathNameW(path.value().c_str(), buffer.data(), needed);
  // The first call counts the terminator and the second does not: a long form of 20 characters
  // gives needed 21, then length 20. A length of needed or more means that the path grew between
  // the two calls, so the buffer holds no result.
  if (length == 0 || length >= needed) {
    return FilePath();
  }
  buffer.resize(length);
  return FilePath(buffer);
}

bool GetCurrentDirectory(FilePath* dir) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, buffer);
  // When the buffer is too small the call returns the size it needs, not a length, so a value
  // above MAX_PATH must not be used to read the buffer.
  if (length == 0 || length > MAX_PATH) {
    return false;
  }
  *dir = FilePath(std::wstring_view(buffer, length)).StripTrailingSeparators();
  return true;
}

// The current directory belongs to the process, so this changes how relative paths resolve on
// every thread.
bool SetCurrentDirectory(const FilePath& directory) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  return ::SetCurrentDirectoryW(directory.value().c_str()) != 0;
}

}  // namespace base
