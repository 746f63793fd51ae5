/*
 * Tries to create the full path first and climbs to the parent only when that fails, so the
 * recursion ends at the nearest ancestor that exists and fills in the missing levels on its way
 * back. The highest level created is kept in a member, and the undo climbs from the full path up
 * to it. A directory that was there before counts as success but is not recorded, so the undo
 * leaves it alone.
 */
#include "brisel/installer/util/create_dir_work_item.h"

#include "base/logging.h"

namespace installer {

CreateDirWorkItem::CreateDirWorkItem(const base::FilePath& path)
    : path_(path) {}

CreateDirWorkItem::~CreateDirWorkItem() = default;

DWORD CreateDirWorkItem::CreateDirectoryAndAncestors(
    const base::FilePath& current) {
  const base::FilePath parent = current.DirName();
  if (parent == current) {
    LOG(ERROR) << "Failed to create any ancestor of directory " << path_;
    return ERROR_NO_MORE_FILES;
  }
  if (::CreateDirectoryW(current.value().c_str(), nullptr)) {
    VLOG(1) << "Created directory " << current;
    top_created_ = current;
    return ERROR_SUCCESS;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    VLOG(1) << "File or directory " << current << " already exists.";
    return ERROR_ALREADY_EXISTS;
  }
  const DWORD parent_result = CreateDirectoryAndAncestors(parent);
  if (parent_result == ERROR_NO_MORE_FILES)
    return error;
  if (parent_result == ERROR_ALREADY_EXISTS) {
    // The parent was there all along, so the first failure is the real one.
    ::SetLastError(error);
    PLOG(ERROR) << "Failed to create directory " << current.BaseName()
                << " in existing parent " << parent;
    return error;
  }
  if (parent_result != ERROR_SUCCESS)
    return parent_result;
  if (!::CreateDirectoryW(current.value().c_str(), nullptr)) {
    const DWORD retry_error = ::GetLastError();
    PLOG(ERROR) << "Failed to create directory " << current;
    return retry_error;
  }
  VLOG(1) << "Created directory " << current;
  return ERROR_SUCCESS;
}

bool CreateDirWorkItem::Perform() {
  if (!path_.IsAbsolute())
    return false;
  if (CreateDirectoryAndAncestors(path_) == ERROR_SUCCESS)
    return true;
  // An entry that already exists also ends up here, and only its attributes tell a directory,
  // which is fine, from a file.
  const DWORD attributes = ::GetFileAttributesW(path_.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return false;
    PLOG(ERROR) << "Presuming that " << path_
                << " is a directory since its attributes cannot be read";
    return true;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LOG(ERROR) << path_
               << " exists but is not a directory (attributes = " << attributes
               << ")";
    return false;
  }
  return true;
}

void CreateDirWorkItem::Undo() {
  if (top_created_.empty())
    return;
  // Children go before their parents because RemoveDirectoryW takes only empty directories. Levels
  // that a failed run never reached just fail to be removed.
  base::FilePath current = path_;
  while (true) {
    // A directory that holds something again stays.
    ::RemoveDirectoryW(current.value().c_str());
    if (current == top_created_)
      break;
    const base::FilePath parent = current.DirName();
    if (parent == current)
      break;
    current = parent;
  }
}

}  // namespace installer
