// FileEnumerator lists the entries of a directory, optionally of its whole
// subtree, that match a type mask and a wildcard pattern, one full path at a
// time. It never enters reparse points, so a junction loop cannot trap it.
#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

#include <windows.h>

#include <stdint.h>

#include <vector>

#include "absl/functional/function_ref.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

class FileEnumerator {
 public:
  enum FileType : int32_t {
    kFiles = 1 << 0,
    kDirectories = 1 << 1,
    kIncludeDotDot = 1 << 2,
    kNamesOnly = 1 << 3,
  };

  enum class FolderMatchRule : int32_t {
    // The system filters by the pattern in the root only; directories
    // reached from there are listed in full.
    kMatchOnly = 0,
    // Every directory is listed with "*" and each name matched here.
    kAll = 1,
  };

  enum class EnumerationErrorRule : int32_t {
    kIgnoreErrors = 0,
    kStopEnumeration = 1,
  };

  // The find data of the entry last returned.
  class EntryInfo {
   public:
    EntryInfo();

    bool IsDirectory() const;
    Time GetLastModifiedTime() const;
    const WIN32_FIND_DATAW& find_data() const { return find_data_; }

   private:
    friend class FileEnumerator;
    WIN32_FIND_DATAW find_data_;
  };

  // An empty `pattern` means "*".
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type);
  FileEnumerator(const FilePath& root_path,
                 bool recursive,
                 int file_type,
                 const FilePath::StringType& pattern);
  FileEnumerator(const FilePath& root_path,
                 bool recursive,
                 int file_type,
                 const FilePath::StringType& pattern,
                 FolderMatchRule folder_match_rule,
                 EnumerationErrorRule error_rule);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The next matching full path; empty at the end or on a stopping error.
  FilePath Next();
  // Only while a search is open, that is after Next returned a path.
  EntryInfo GetInfo() const;
  // What stopped the walk under kStopEnumeration; FILE_OK otherwise.
  File::Error GetError() const { return error_; }
  void ForEach(absl::FunctionRef<void(const FilePath&)> callback);

 private:
  bool ShouldSkip(const FilePath& name) const;
  bool IsTypeMatched(bool is_directory) const;

  bool has_find_data_ = false;
  HANDLE find_handle_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW find_data_;
  FilePath root_path_;
  const bool recursive_;
  int file_type_;
  FilePath::StringType pattern_;
  const FolderMatchRule folder_match_rule_;
  const EnumerationErrorRule error_rule_;
  File::Error error_ = File::FILE_OK;
  std::vector<FilePath> pending_paths_;
};

// True when `dir_path` holds no files and no directories.
bool IsDirectoryEmpty(const FilePath& dir_path);

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
