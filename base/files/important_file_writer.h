// ImportantFileWriter makes a file's new content appear all at once or not
// at all: the content goes to a temporary file beside the target, is flushed,
// and then replaces the target. Whatever fails, the target keeps its old
// content or holds the new one, and the temporary file is removed.
#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

#include <stdint.h>

#include <span>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace base {

class ImportantFileWriter {
 public:
  // Puts the file at the first path in place of the second; ReplaceFile by
  // default.
  using ReplaceFileCallback =
      RepeatingCallback<bool(const FilePath&, const FilePath&, File::Error*)>;

  ImportantFileWriter() = delete;

  // True when `path` now holds `data`. Histograms get `histogram_suffix`
  // (may be empty). Blocks.
  static bool WriteFileAtomically(const FilePath& path,
                                  std::span<const uint8_t> data,
                                  std::string_view histogram_suffix);
  // The same with ReplaceFile bound as the replace step, for callers without
  // a writer.
  static bool WriteFileAtomicallyWithReplaceFile(
      const FilePath& path,
      std::span<const uint8_t> data,
      std::string_view histogram_suffix);

  // The atomic write with a given replace step.
  static bool WriteFileAtomicallyImpl(const FilePath& path,
                                      std::span<const uint8_t> data,
                                      std::string_view histogram_suffix,
                                      const ReplaceFileCallback& replace_file);
};

// Removes a temporary file: through `file`, when open, by delete-on-close;
// else by path, retried on the current sequence every 250 ms, 8 attempts in
// all, when the thread has a sequenced runner.
void DeleteTmpFileWithRetry(File file, const FilePath& path, int attempt);

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
