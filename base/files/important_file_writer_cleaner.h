// Sweeps away the temporary files that atomic writes left behind: a process
// that ends between creating its temporary file and the replace leaves one
// beside the target. Each directory of a writer is swept once per process,
// on the writer's background sequence.
#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

class SequenceTaskRunner;

class ImportantFileWriterCleaner {
 public:
  ImportantFileWriterCleaner() = delete;

  // The first registration of `directory` in this process posts its sweep
  // (files modified before this process started) to `task_runner`.
  static void AddDirectory(const FilePath& directory,
                           SharedRef<SequenceTaskRunner> task_runner);

  // Deletes the files of `directory` (not below it) named as the writer
  // names its temporary files, a target name, a GUID and ".tmp", that were
  // last modified before `cutoff`: a write still under way has a newer
  // file, or holds it open so that it cannot be deleted. The number
  // deleted. Blocks.
  static int CleanDirectory(const FilePath& directory, Time cutoff);
};

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_CLEANER_H_
