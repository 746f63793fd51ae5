// TempDirScope owns one scratch directory and removes it, with everything in
// it, when the scope ends.
#ifndef BASE_FILES_TEMP_DIR_SCOPE_H_
#define BASE_FILES_TEMP_DIR_SCOPE_H_

#include "base/files/file_path.h"

namespace base {

class TempDirScope {
 public:
  TempDirScope();
  TempDirScope(const TempDirScope&) = delete;
  TempDirScope& operator=(const TempDirScope&) = delete;
  // Deletes the owned directory; a failure leaves it on disk.
  ~TempDirScope();

  // Each of these fails while the scope owns a directory.
  // A new directory in the secure temp directory.
  [[nodiscard]] bool CreateUniqueTempDir(
      const FilePath::StringType& prefix = FilePath::StringType());
  // A new directory under `base_path`, which is created when missing.
  [[nodiscard]] bool CreateUniqueTempDirUnderPath(
      const FilePath& base_path,
      const FilePath::StringType& prefix = FilePath::StringType());
  // Takes over `path`, creating it when missing.
  [[nodiscard]] bool Set(const FilePath& path);

  // Removes the directory and empties the scope; on failure the scope keeps
  // it.
  [[nodiscard]] bool Delete();
  // Empties the scope without deleting anything.
  [[nodiscard]] FilePath Take();

  const FilePath& GetPath() const { return path_; }
  bool IsValid() const { return !path_.empty(); }

 private:
  FilePath path_;
};

}  // namespace base

#endif  // BASE_FILES_TEMP_DIR_SCOPE_H_
