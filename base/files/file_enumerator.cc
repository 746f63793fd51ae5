/*
 * Walks directories lazily over the Win32 find functions, one match per call. Next does the work:
 * it keeps at most one search open, takes a directory from pending_paths_ when none is, and pushes
 * subdirectories there as it meets them. has_find_data_ and find_handle_ tell whether a search is
 * open, and find_data_ holds its current entry, which GetInfo copies. ForEach and IsDirectoryEmpty
 * are thin callers of Next.
 */
#include "base/files/file_enumerator.h"

#include <shlwapi.h>

#include "base/check.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

FileEnumerator::EntryInfo::EntryInfo() : find_data_{} {}

bool FileEnumerator::EntryInfo::IsDirectory() const {
  return (find_data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Time FileEnumerator::EntryInfo::GetLastModifiedTime() const {
  return Time::FromFileTime(find_data_.ftLastWriteTime);
}

FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type)
    : FileEnumerator(root_path,
                     recursive,
                     file_type,
                     FilePath::StringType(),
                     FolderMatchRule::kMatchOnly,
                     EnumerationErrorRule::kIgnoreErrors) {}

FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type,
                               const FilePath::StringType& pattern)
    : FileEnumerator(root_path,
                     recursive,
                     file_type,
                     pattern,
                     FolderMatchRule::kMatchOnly,
                     EnumerationErrorRule::kIgnoreErrors) {}

// The shorter constructors end up here. Nothing touches the disk yet, so a missing root shows only
// in Next.
FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type,
                               const FilePath::StringType& pattern,
                               FolderMatchRule folder_match_rule,
                               EnumerationErrorRule error_rule)
    : find_data_{},
      recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern.empty() ? FilePath::StringType(L"*") : pattern),
      folder_match_rule_(folder_match_rule),
      error_rule_(error_rule) {
  // kNamesOnly alone matches neither bit tested by IsTypeMatched, so both are added: 8 becomes 11.
  if (file_type_ & kNamesOnly) {
    file_type_ |= kFiles | kDirectories;
  }
  pending_paths_.push_back(root_path);
}

FileEnumerator::~FileEnumerator() {
  // A search is still open here when the caller stopped before Next ran to the end. Next resets
  // the handle once it has closed it, which prevents a second close.
  if (find_handle_ != INVALID_HANDLE_VALUE) {
    ::FindClose(find_handle_);
  }
}

FileEnumerator::EntryInfo FileEnumerator::GetInfo() const {
  CHECK(has_find_data_) << "GetInfo needs an open search";
  EntryInfo info;
  info.find_data_ = find_data_;
  return info;
}

bool FileEnumerator::ShouldSkip(const FilePath& name) const {
  const FilePath::StringType& value = name.value();
  // Skipping "." also keeps a recursive walk from queueing the directory it is already listing.
  if (value == FilePath::kCurrentDirectory) {
    return true;
  }
  return value == FilePath::kParentDirectory && !(file_type_ & kIncludeDotDot);
}

bool FileEnumerator::IsTypeMatched(bool is_directory) const {
  return (file_type_ & (is_directory ? kDirectories : kFiles)) != 0;
}

FilePath FileEnumerator::Next() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);

  while (has_find_data_ || !pending_paths_.empty()) {
    DWORD last_error = ERROR_SUCCESS;
    if (!has_find_data_) {
      // Taken from the back, so the subdirectory found last is listed first, and its own children
      // come before its siblings.
      root_path_ = pending_paths_.back();
      pending_paths_.pop_back();
      // kAll has to see every name, because a directory that does not match may hold entries that
      // do.
      FilePath src = root_path_.Append(
          folder_match_rule_ == FolderMatchRule::kMatchOnly ? pattern_ : L"*");
      find_handle_ = ::FindFirstFileExW(src.value().c_str(), FindExInfoBasic,
                                        &find_data_, FindExSearchNameMatch,
                                        nullptr, FIND_FIRST_EX_LARGE_FETCH);
      // Read at once, before another call can overwrite it. After a successful open the value
      // means nothing and is not used.
      last_error = ::GetLastError();
      has_find_data_ = true;
    } else if (!::FindNextFileW(find_handle_, &find_data_)) {
      last_error = ::GetLastError();
      ::FindClose(find_handle_);
      find_handle_ = INVALID_HANDLE_VALUE;
    }

    // A failed open and a finished search meet here; both leave no open handle.
    if (find_handle_ == INVALID_HANDLE_VALUE) {
      has_find_data_ = false;
      // Directories reached from matching names are listed in full.
      if (folder_match_rule_ == FolderMatchRule::kMatchOnly) {
        pattern_ = L"*";
      }
      if (last_error != ERROR_NO_MORE_FILES &&
          error_rule_ == EnumerationErrorRule::kStopEnumeration) {
        error_ = File::OSErrorToFileError(last_error);
        return FilePath();
      }
      continue;
    }

    const FilePath filename(find_data_.cFileName);
    if (ShouldSkip(filename)) {
      continue;
    }

    const bool is_directory =
        (find_data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const FilePath abs_path = root_path_.Append(filename);
    // Queued before the type and pattern tests, so a walk for files alone still descends into
    // directories.
    if (is_directory && recursive_) {
      // Fresh attributes: a reparse point is listed but never entered.
      DWORD attributes = ::GetFileAttributesW(abs_path.value().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        pending_paths_.push_back(abs_path);
      }
    }

    if (!IsTypeMatched(is_directory)) {
      continue;
    }
    // Under kMatchOnly the system has already applied the pattern to this name.
    if (folder_match_rule_ == FolderMatchRule::kMatchOnly ||
        ::PathMatchSpecW(filename.value().c_str(), pattern_.c_str())) {
      return abs_path;
    }
  }
  return FilePath();
}

void FileEnumerator::ForEach(
    absl::FunctionRef<void(const FilePath&)> callback) {
  // The search is still open during the callback, so it may call GetInfo.
  for (FilePath name = Next(); !name.empty(); name = Next()) {
    callback(name);
  }
}

bool IsDirectoryEmpty(const FilePath& dir_path) {
  // One entry settles the answer, and the destructor closes the search. Errors are ignored, so a
  // directory that cannot be opened also counts as empty.
  FileEnumerator files(dir_path, false,
                       FileEnumerator::kFiles | FileEnumerator::kDirectories);
  return files.Next().empty();
}

}  // namespace base
