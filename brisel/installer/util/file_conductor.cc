/*
 * Carries out moves, copies and deletions step by step and appends each completed step to a
 * journal that can be played backwards. The public calls demand absolute paths and hand over to
 * Transfer or CopyEntryInner, which try one system call on the whole entry and otherwise recurse
 * child by child through TransferContents. Failures travel through the thread's last error, so its
 * value must survive until the caller has read it. A deletion is a move into a fresh backup
 * directory, whose paths go on a second list that the destructor erases. Undo empties the journal
 * from its newest end and drops that list.
 */
#include "brisel/installer/util/file_conductor.h"

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"

namespace installer {
namespace {

// With 100 ms between attempts, an operation that keeps failing costs two pauses, about 200 ms;
// there is none after the third attempt.
constexpr int kAttempts = 3;
constexpr base::TimeDelta kRetryDelay = base::Milliseconds(100);

// Windows reports ERROR_FILE_NOT_FOUND when the last component is missing and ERROR_PATH_NOT_FOUND
// when a directory above it is, so both count as a missing entry.
bool IsNotFound(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Runs `op` up to three times while it fails retryably; the thread's last
// error is that of the last attempt.
template <typename Op, typename Retryable>
bool WithRetries(Op op, Retryable retryable) {
  for (int attempt = 1;; ++attempt) {
    if (op())
      return true;
    const DWORD error = ::GetLastError();
    // Tested before the pause, so the third failure, or an error that `retryable` rejects, returns
    // at once.
    if (attempt == kAttempts || !retryable(error)) {
      ::SetLastError(error);
      return false;
    }
    base::PlatformThread::Sleep(kRetryDelay);
    ::SetLastError(error);
  }
}

// Repeats not-found errors too, so a missing source costs MoveWithRetries all three attempts
// before Transfer hears of it.
bool AlwaysRetry(DWORD) {
  return true;
}

// Gives up at once on a missing file, which lets DeleteFileWithRetries tell Transfer quickly that
// a move left nothing behind.
bool RetryUnlessNotFound(DWORD error) {
  return !IsNotFound(error);
}

// MOVEFILE_COPY_ALLOWED lets a file cross volumes as a copy followed by a delete, and the call
// succeeds even when that delete fails. Success therefore does not prove that `from` is gone, and
// Transfer looks again. The flag does not help directories, and an existing `to` makes the call
// fail.
bool MoveWithRetries(const base::FilePath& from, const base::FilePath& to) {
  return WithRetries(
      [&] {
        return ::MoveFileExW(from.value().c_str(), to.value().c_str(),
                             MOVEFILE_COPY_ALLOWED) != 0;
      },
      AlwaysRetry);
}

// Refusing an existing target matters for Undo: it reverses a copy by deleting the target, which
// would lose a file that had been there before.
bool CopyFileWithRetries(const base::FilePath& from, const base::FilePath& to) {
  return WithRetries(
      [&] {
        return ::CopyFileW(from.value().c_str(), to.value().c_str(),
                           /*bFailIfExists=*/TRUE) != 0;
      },
      RetryUnlessNotFound);
}

// DeleteFileW refuses a read-only file with ERROR_ACCESS_DENIED, so the attribute is cleared and
// the deletion repeated within the same attempt.
bool DeleteFileWithRetries(const base::FilePath& path) {
  return WithRetries(
      [&] {
        if (::DeleteFileW(path.value().c_str()))
          return true;
        if (::GetLastError() != ERROR_ACCESS_DENIED)
          return false;
        // This query sets an error of its own when it fails, so ERROR_ACCESS_DENIED is put back
        // below; otherwise WithRetries would judge and report the wrong call.
        const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY)) {
          return ::SetFileAttributesW(path.value().c_str(),
                                      attributes & ~FILE_ATTRIBUTE_READONLY) &&
                 ::DeleteFileW(path.value().c_str());
        }
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
      },
      RetryUnlessNotFound);
}

// Succeeds only on an empty directory, so entries still inside are never lost by it.
bool RemoveDirectoryWithRetries(const base::FilePath& path) {
  return WithRetries(
      [&] { return ::RemoveDirectoryW(path.value().c_str()) != 0; },
      AlwaysRetry);
}

}  // namespace

FileConductor::FileConductor(const base::FilePath& temp_dir)
    : temp_dir_(temp_dir) {}

FileConductor::~FileConductor() {
  // Newest first, so tracked children go before the directory that holds them. A path leaves the
  // list before its deletion is tried, and a failure does not stop the rest.
  while (!cleanup_.empty()) {
    const base::FilePath path = cleanup_.back();
    cleanup_.pop_back();
    if (!base::DeletePathRecursively(path))
      PLOG(WARNING) << "Failed to fully delete " << path << " on cleanup.";
  }
}

// Call only after the step has succeeded, since Undo takes each entry as a change that really
// happened. With `track` the path that now exists goes on the cleanup list: `second` for a move or
// copy, `first` for a created directory, whose `second` is empty. Only DeleteEntry turns tracking
// on, so the destinations of MoveEntry and CopyEntry outlive the conductor.
void FileConductor::Journal(Kind kind,
                            const base::FilePath& first,
                            const base::FilePath& second,
                            bool track) {
  journal_.push_back({kind, first, second});
  if (track)
    cleanup_.push_back(second.empty() ? first : second);
}

// A directory that already exists is a failure, as CreateDirectoryW rejects it. That keeps it out
// of the journal, where Undo would try to remove it.
bool FileConductor::CreateDirectoryJournaled(const base::FilePath& path,
                                             bool track) {
  if (!WithRetries(
          [&] { return ::CreateDirectoryW(path.value().c_str(), nullptr); },
          AlwaysRetry)) {
    PLOG(ERROR) << "Failed to create directory " << path;
    return false;
  }
  Journal(Kind::kDirectoryCreated, path, base::FilePath(), track);
  return true;
}

// If the whole entry cannot be moved at once, a directory is rebuilt child by child and a file
// goes to CopyThenDelete. kSourceMissing is kept apart from kFailed because MoveEntry treats it as
// a failure while DeleteEntry and the recursion accept it. After kFailed the completed steps stay
// in the journal for Undo.
FileConductor::TransferResult FileConductor::Transfer(
    const base::FilePath& source,
    const base::FilePath& destination,
    bool lenient,
    bool track) {
  if (MoveWithRetries(source, destination)) {
    if (lenient) {
      // A source that is still there means the call copied. Only the copy is journaled, with an
      // empty `first`, so Undo deletes the destination and leaves the source alone.
      if (base::PathExists(source)) {
        VLOG(1) << "Copied " << source << " to " << destination
                << " instead of moving; proceeding due to lenient deletion";
        Journal(Kind::kCopied, base::FilePath(), destination, track);
      } else {
        VLOG(1) << "Moved " << source << " to " << destination;
        Journal(Kind::kMoved, source, destination, track);
      }
      return TransferResult::kMoved;
    }
    // Strict mode learns what happened by deleting the source: success means the call had only
    // copied, not found means a true move, and another error means a copy whose source will not
    // go.
    if (DeleteFileWithRetries(source)) {
      VLOG(1) << "Copied " << source << " to " << destination
              << " and deleted the source";
      Journal(Kind::kCopiedAndSourceDeleted, source, destination, track);
      return TransferResult::kMoved;
    }
    const DWORD error = ::GetLastError();
    if (IsNotFound(error)) {
      VLOG(1) << "Moved " << source << " to " << destination;
      Journal(Kind::kMoved, source, destination, track);
      return TransferResult::kMoved;
    }
    PLOG(ERROR) << "Failed to delete " << source << " after copying it to "
                << destination;
    // The copy exists although the transfer fails, so it is journaled for Undo to remove.
    Journal(Kind::kCopied, base::FilePath(), destination, track);
    return TransferResult::kFailed;
  }

  const DWORD error = ::GetLastError();
  if (IsNotFound(error)) {
    VLOG(1) << "Could not move " << source << ", as it does not exist";
    return TransferResult::kSourceMissing;
  }
  // Copying would meet the same obstacle, as neither CopyFileW nor CreateDirectoryW may reuse an
  // existing path here.
  if (error == ERROR_ALREADY_EXISTS) {
    PLOG(ERROR) << "Failed to move " << source << " to " << destination;
    return TransferResult::kFailed;
  }

  // Typically a directory that cannot move to another volume.
  VLOG(1) << "Attempting manual move of directory " << source << " to "
          << destination;
  switch (TransferContents(
      source, destination, track, [&](const base::FilePath& child) {
        // A child that vanished after it was listed gives kSourceMissing, which does not stop the
        // others.
        return Transfer(child, destination.Append(child.BaseName()), lenient,
                        track) != TransferResult::kFailed;
      })) {
    case ContentsResult::kFailed:
      return TransferResult::kFailed;
    // Typically a plain file whose move failed, for instance one held open without delete sharing;
    // it may still be possible to copy it.
    case ContentsResult::kNotEnumerable:
      return CopyThenDelete(source, destination, lenient, track)
                 ? TransferResult::kMoved
                 : TransferResult::kFailed;
    case ContentsResult::kDone:
      break;
  }
  // Journaled after the children, so Undo recreates the source directory first, then returns the
  // children to it, then removes the emptied destination directory.
  if (RemoveDirectoryWithRetries(source)) {
    Journal(Kind::kDirectoryRemoved, source, base::FilePath(), false);
    return TransferResult::kMoved;
  }
  // A child that was copied but could not be deleted keeps its directory from being removed, which
  // lenient mode accepts.
  if (lenient) {
    VPLOG(1) << "Failed to delete empty directory " << source
             << "; proceeding due to lenient deletion";
    return TransferResult::kMoved;
  }
  PLOG(ERROR) << "Failed to delete empty directory " << source;
  return TransferResult::kFailed;
}

// Creates `destination` and hands each direct child of `source` to `per_child`, stopping at the
// first false. Deeper levels are reached because the callbacks re-enter the method that called
// this one. kNotEnumerable is returned before anything is created, so the caller can still try
// another way.
FileConductor::ContentsResult FileConductor::TransferContents(
    const base::FilePath& source,
    const base::FilePath& destination,
    bool track,
    ChildAction per_child) {
  base::FileEnumerator enumerator(
      source, /*recursive=*/false,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories,
      base::FilePath::StringType(),
      base::FileEnumerator::FolderMatchRule::kMatchOnly,
      base::FileEnumerator::EnumerationErrorRule::kStopEnumeration);
  // Fetched before the destination is made, because a listing error shows only after Next. No
  // first entry means either an error or an empty directory; GetError tells which, and the empty
  // directory is still created at the destination.
  base::FilePath entry = enumerator.Next();
  if (entry.empty()) {
    if (enumerator.GetError() != base::File::FILE_OK) {
      DWORD error = ::GetLastError();
      // A file cannot be listed; that is no failure worth a line.
      const DWORD attributes = ::GetFileAttributesW(source.value().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = ERROR_DIRECTORY;
      }
      ::SetLastError(error);
      if (error != ERROR_DIRECTORY) {
        PLOG(ERROR) << "Failed to enumerate contents of directory " << source;
      }
      return ContentsResult::kNotEnumerable;
    }
    return CreateDirectoryJournaled(destination, track)
               ? ContentsResult::kDone
               : ContentsResult::kFailed;
  }
  if (!CreateDirectoryJournaled(destination, track))
    return ContentsResult::kFailed;
  for (; !entry.empty(); entry = enumerator.Next()) {
    if (!per_child(entry))
      return ContentsResult::kFailed;
  }
  // A read error ends the loop just as the last entry does. Without this test a partly listed
  // directory would count as done.
  if (enumerator.GetError() != base::File::FILE_OK) {
    PLOG(ERROR) << "Failed while enumerating contents of directory " << source;
    return ContentsResult::kFailed;
  }
  return ContentsResult::kDone;
}

// Children are handled by this method rather than by Transfer, so below a directory that reaches
// it no further MoveFileExW is tried.
bool FileConductor::CopyThenDelete(const base::FilePath& source,
                                   const base::FilePath& destination,
                                   bool lenient,
                                   bool track) {
  if (CopyFileWithRetries(source, destination)) {
    if (DeleteFileWithRetries(source)) {
      VLOG(1) << "Copied " << source << " to " << destination
              << " and deleted the source";
      Journal(Kind::kCopiedAndSourceDeleted, source, destination, track);
      return true;
    }
    // Saved across Journal, which may disturb the value that the log lines below print.
    const DWORD error = ::GetLastError();
    Journal(Kind::kCopied, base::FilePath(), destination, track);
    ::SetLastError(error);
    if (lenient) {
      VPLOG(1) << "Copied " << source << " to " << destination
               << " but failed to delete it; proceeding due to lenient "
                  "deletion";
      return true;
    }
    PLOG(ERROR) << "Failed to delete " << source << " after copying it to "
                << destination;
    return false;
  }

  // The listing below sets errors of its own; if it fails too, this is the one that gets logged.
  const DWORD copy_error = ::GetLastError();
  VLOG(1) << "Attempting manual copy of presumed directory " << source << " to "
          << destination;
  switch (TransferContents(
      source, destination, track, [&](const base::FilePath& child) {
        return CopyThenDelete(child, destination.Append(child.BaseName()),
                              lenient, track);
      })) {
    case ContentsResult::kNotEnumerable:
      ::SetLastError(copy_error);
      PLOG(ERROR) << "Failed to copy " << source << " to " << destination
                  << " with the following error, then failed to enumerate "
                     "its contents to copy it recursively";
      return false;
    case ContentsResult::kFailed:
      return false;
    case ContentsResult::kDone:
      break;
  }
  if (RemoveDirectoryWithRetries(source)) {
    Journal(Kind::kDirectoryRemoved, source, base::FilePath(), false);
    return true;
  }
  if (lenient) {
    VPLOG(1) << "Failed to delete empty directory " << source
             << "; proceeding due to lenient deletion";
    return true;
  }
  PLOG(ERROR) << "Failed to delete empty directory " << source;
  return false;
}

bool FileConductor::MoveEntry(const base::FilePath& source,
                              const base::FilePath& destination,
                              bool lenient_deletion) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  CHECK(source.IsAbsolute());
  CHECK(destination.IsAbsolute());
  return Transfer(source, destination, lenient_deletion, /*track=*/false) ==
         TransferResult::kMoved;
}

// A failed file copy, unless the source is missing, is taken as a sign of a directory. An occupied
// destination therefore also reaches TransferContents, where a plain file cannot be listed and the
// result is false. Unlike in Transfer, a child that goes missing fails the whole copy.
bool FileConductor::CopyEntryInner(const base::FilePath& source,
                                   const base::FilePath& destination) {
  if (CopyFileWithRetries(source, destination)) {
    Journal(Kind::kCopied, base::FilePath(), destination, false);
    VLOG(1) << "Copied " << source << " to " << destination;
    return true;
  }
  if (IsNotFound(::GetLastError())) {
    VLOG(1) << "Could not copy " << source << ", as it does not exist";
    return false;
  }
  PLOG(ERROR) << "Failed to copy " << source << " to " << destination;
  VLOG(1) << "Attempting manual copy of directory " << source << " to "
          << destination;
  return TransferContents(source, destination, /*track=*/false,
                          [&](const base::FilePath& child) {
                            return CopyEntryInner(
                                child, destination.Append(child.BaseName()));
                          }) == ContentsResult::kDone;
}

bool FileConductor::CopyEntry(const base::FilePath& source,
                              const base::FilePath& destination) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  CHECK(source.IsAbsolute());
  CHECK(destination.IsAbsolute());
  return CopyEntryInner(source, destination);
}

bool FileConductor::DeleteEntry(const base::FilePath& path) {
  base::ScopedBlockingCall blocking(FROM_HERE, base::BlockingType::kMayBlock);
  CHECK(path.IsAbsolute());
  // A directory per call keeps equal base names apart: deleting a\x.dll and b\x.dll fills two
  // backups. It is journaled before the move, so Undo empties it first and can then remove it.
  base::FilePath backup_dir;
  if (!base::CreateTemporaryDirInDir(temp_dir_, base::FilePath::StringType(),
                                     &backup_dir)) {
    PLOG(ERROR) << "Failed to create backup directory in " << temp_dir_;
    return false;
  }
  Journal(Kind::kDirectoryCreated, backup_dir, base::FilePath(),
          /*track=*/true);
  return Transfer(path, backup_dir.Append(path.BaseName()), /*lenient=*/false,
                  /*track=*/true) != TransferResult::kFailed;
}

bool FileConductor::Reverse(const JournalEntry& entry) {
  switch (entry.kind) {
    case Kind::kMoved:
      if (!MoveWithRetries(entry.second, entry.first)) {
        PLOG(ERROR) << "MoveFileEx failed while reversing movement of "
                    << entry.first << " to " << entry.second;
        return false;
      }
      return true;
    // Refused while something is still inside, so a backup whose contents could not be put back is
    // kept.
    case Kind::kDirectoryCreated:
      if (!RemoveDirectoryWithRetries(entry.first)) {
        PLOG(ERROR) << "RemoveDirectory failed while reversing creation of "
                    << entry.first;
        return false;
      }
      return true;
    case Kind::kDirectoryRemoved:
      if (!::CreateDirectoryW(entry.first.value().c_str(), nullptr)) {
        PLOG(ERROR) << "CreateDirectory failed while reversing removal of "
                    << entry.first;
        return false;
      }
      return true;
    case Kind::kCopied:
      if (!DeleteFileWithRetries(entry.second)) {
        PLOG(ERROR) << "DeleteFile failed while reversing copy to "
                    << entry.second;
        return false;
      }
      return true;
    // Copies back before deleting: in the other order a failed copy would lose the last instance
    // of the file. If only the deletion fails, both paths hold it and the result is false.
    case Kind::kCopiedAndSourceDeleted:
      if (!CopyFileWithRetries(entry.second, entry.first)) {
        PLOG(ERROR) << "CopyFile failed while reversing copy-and-move of "
                    << entry.first << " to " << entry.second;
        return false;
      }
      if (!DeleteFileWithRetries(entry.second)) {
        PLOG(ERROR) << "DeleteFile failed while reversing copy-and-move of "
                    << entry.first << " to " << entry.second;
        return false;
      }
      return true;
  }
  return false;
}

bool FileConductor::Undo() {
  bool reversed_all = true;
  while (!journal_.empty()) {
    // Reverse stands left of && so that it runs even after an earlier failure; with the operands
    // swapped, one failure would skip every older step.
    reversed_all = Reverse(journal_.back()) && reversed_all;
    journal_.pop_back();
  }
  // Whatever a failed reversal left in the backups is all that is left of
  // it: nothing here deletes them any more.
  cleanup_.clear();
  return reversed_all;
}

}  // namespace installer
