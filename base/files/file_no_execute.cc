// Opening a file with kNoExecute: apart from the rest of `File`, so that a
// program that never asks for the denial does not link it.
#include "base/files/file.h"
#include "base/files/temp_file_util.h"

namespace base {

void File::InitializeDenyingExecute(const FilePath& path, uint32_t flags) {
  Open(path, flags, &DenyExecuteInTempDir);
}

}  // namespace base
