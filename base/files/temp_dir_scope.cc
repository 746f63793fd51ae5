/*
 * Ties a directory's lifetime to an object through path_, where a non-empty path means ownership.
 * The creating methods and Set fill it on success, Delete and Take empty it, and the destructor
 * deletes what is still owned.
 */
#include "base/files/temp_dir_scope.h"

#include <utility>

#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"

namespace base {

TempDirScope::TempDirScope() = default;

TempDirScope::~TempDirScope() {
  if (IsValid()) {
    static_cast<void>(Delete());
  }
}

bool TempDirScope::CreateUniqueTempDir(const FilePath::StringType& prefix) {
  if (IsValid()) {
    return false;
  }
  return CreateNewTempDirectory(prefix, &path_);
}

bool TempDirScope::CreateUniqueTempDirUnderPath(
    const FilePath& base_path,
    const FilePath::StringType& prefix) {
  if (IsValid() || !CreateDirectory(base_path)) {
    return false;
  }
  return CreateTemporaryDirInDir(base_path, prefix, &path_);
}

bool TempDirScope::Set(const FilePath& path) {
  if (IsValid()) {
    return false;
  }
  if (!DirectoryExists(path) && !CreateDirectory(path)) {
    return false;
  }
  path_ = path;
  return true;
}

bool TempDirScope::Delete() {
  if (!IsValid()) {
    return false;
  }
  // path_ is cleared after the removal has worked, so a failed Delete can be repeated, at the
  // latest by the destructor.
  if (!DeletePathRecursively(path_)) {
    return false;
  }
  path_.clear();
  return true;
}

FilePath TempDirScope::Take() {
  return std::exchange(path_, FilePath());
}

}  // namespace base
