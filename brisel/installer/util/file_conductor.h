// Moves, copies and deletes file trees so that every change can be reversed:
// what is replaced or deleted goes into a private backup directory, every
// step is journaled, and the backups are deleted only when the conductor is
// destroyed without having been undone.
#ifndef BRISEL_INSTALLER_UTIL_FILE_CONDUCTOR_H_
#define BRISEL_INSTALLER_UTIL_FILE_CONDUCTOR_H_

#include <windows.h>

#include <deque>

#include "absl/functional/function_ref.h"
#include "base/containers/circular_deque.h"
#include "base/files/file_path.h"

namespace installer {

class FileConductor {
 public:
  // Backup directories are made in `temp_dir`.
  explicit FileConductor(const base::FilePath& temp_dir);
  FileConductor(const FileConductor&) = delete;
  FileConductor& operator=(const FileConductor&) = delete;
  // Deletes the backups unless Undo ran.
  ~FileConductor();

  // Moves `source` (a file or a tree) to `destination`, copying it where it
  // cannot be moved. False for a missing source. With `lenient_deletion` a
  // source that cannot be deleted after its copy is not a failure.
  bool MoveEntry(const base::FilePath& source,
                 const base::FilePath& destination,
                 bool lenient_deletion);
  // Copies a file or a tree; an existing destination file is never
  // overwritten.
  bool CopyEntry(const base::FilePath& source,
                 const base::FilePath& destination);
  // Moves `path` into a new backup directory; a missing path counts as
  // deleted.
  bool DeleteEntry(const base::FilePath& path);
  // Reverses every step, newest first, and keeps what the backups hold.
  // False when some step could not be reversed: its backup then stays in
  // the temporary directory.
  bool Undo();

 private:
  enum class Kind {
    kMoved = 0,
    kDirectoryCreated = 1,
    kDirectoryRemoved = 2,
    kCopied = 3,
    kCopiedAndSourceDeleted = 4,
  };
  struct JournalEntry {
    Kind kind;
    // The source, or the only path of the entry.
    base::FilePath first;
    // The destination of a move or copy.
    base::FilePath second;
  };
  enum class TransferResult { kMoved, kSourceMissing, kFailed };
  enum class ContentsResult { kDone, kNotEnumerable, kFailed };
  using ChildAction = absl::FunctionRef<bool(const base::FilePath& child)>;

  void Journal(Kind kind,
               const base::FilePath& first,
               const base::FilePath& second,
               bool track);
  bool CreateDirectoryJournaled(const base::FilePath& path, bool track);
  TransferResult Transfer(const base::FilePath& source,
                          const base::FilePath& destination,
                          bool lenient,
                          bool track);
  ContentsResult TransferContents(const base::FilePath& source,
                                  const base::FilePath& destination,
                                  bool track,
                                  ChildAction per_child);
  bool CopyThenDelete(const base::FilePath& source,
                      const base::FilePath& destination,
                      bool lenient,
                      bool track);
  bool CopyEntryInner(const base::FilePath& source,
                      const base::FilePath& destination);
  bool Reverse(const JournalEntry& entry);

  const base::FilePath temp_dir_;
  std::deque<JournalEntry> journal_;
  // Deleted for good at destruction, newest first.
  base::CircularDeque<base::FilePath> cleanup_;
};

}  // namespace installer

#endif  // BRISEL_INSTALLER_UTIL_FILE_CONDUCTOR_H_
