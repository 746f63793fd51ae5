/*
 * Carries out a peer's file requests below one root directory. A request's relative path is joined
 * to the root, the work is done during the call on the sequence the service was bound to, and the
 * result, or an error with an empty value, goes out through the callback. Service objects are
 * owned by their connection and deleted by a posted task once the peer disconnects. A lock is a
 * separate connection of this sort: it stands for an entry in a process-wide path table together
 * with an exclusive lock on an open file, and both end on release or disconnect.
 */
#include "components/services/storage/public/cpp/filesystem/filesystem_impl.h"

#include <windows.h>

#include <memory>
#include <set>
#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/task/current_task_runner.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"

namespace storage {
namespace {

// A service object and its receiver, deleted together once the peer goes.
template <typename Impl, typename Interface>
class OwnedByConnection {
 public:
  // The receiver is given the raw impl pointer. impl_ is declared first, so it is set before the
  // receiver is built and destroyed after it. Unretained holds because the handler belongs to
  // receiver_, a member of this object.
  OwnedByConnection(std::unique_ptr<Impl> impl,
                    mojo::PendingReceiverEndpoint receiver)
      : impl_(std::move(impl)), receiver_(impl_.get(), std::move(receiver)) {
    receiver_.set_disconnect_handler(base::BindOnce(
        &OwnedByConnection::OnDisconnected, base::Unretained(this)));
  }

  static void Start(std::unique_ptr<Impl> impl,
                    mojo::PendingReceiverEndpoint receiver) {
    // With no pipe there would be no disconnect to delete the object, so none is made, and impl is
    // destroyed on return.
    if (!receiver.pipe())
      return;
    // Nobody keeps this pointer: OnDisconnected is what deletes the object.
    new OwnedByConnection(std::move(impl), std::move(receiver));
  }

 private:
  void OnDisconnected() {
    // Not from inside the receiver's own dispatch.
    base::CurrentSequencedTaskRunner()->DeleteSoon(FROM_HERE, this);
  }

  std::unique_ptr<Impl> impl_;
  mojo::Receiver<Interface> receiver_;
};

// Makes both spellings of a separator one key: "dir/x" and "dir\x" below the same root both end in
// "dir\x". Case is kept, so "DIR/x" gets a key of its own, and the lock on the file itself has to
// settle that conflict.
std::wstring LockKey(const base::FilePath& path) {
  std::wstring key = path.value();
  for (wchar_t& c : key) {
    if (c == L'/')
      c = L'\\';
  }
  return key;
}

}  // namespace

// The static is initialised once even if several threads come here first. The table is never
// deleted, so a service thread still running at process exit does not meet a destroyed one.
PathLockTable& PathLockTable::Get() {
  // Lives for the whole process, like the locks it records.
  static PathLockTable* const table = new PathLockTable;
  return *table;
}

// Takes the mutex because service objects on different sequences share the table. Looking up and
// inserting are one step under it, so of two callers with the same path just one gets true.
bool PathLockTable::Insert(const base::FilePath& path) {
  base::AutoLock hold(lock_);
  return paths_.insert(LockKey(path)).second;
}

// Erases whatever entry the path has, without asking who made it. Only the caller whose Insert
// returned true may call this, and only once.
void PathLockTable::Remove(const base::FilePath& path) {
  base::AutoLock hold(lock_);
  paths_.erase(LockKey(path));
}

FilesystemImpl::FilesystemImpl(
    base::FilePath root,
    ClientKind client_kind,
    base::SharedRef<ferrow::KeyEncryptionManager> keys)
    : root_(std::move(root)),
      client_kind_(client_kind),
      keys_(std::move(keys)) {}

FilesystemImpl::~FilesystemImpl() = default;

void FilesystemImpl::Bind(base::FilePath root,
                          ClientKind client_kind,
                          mojo::PendingReceiverEndpoint receiver,
                          base::SharedRef<ferrow::KeyEncryptionManager> keys) {
  OwnedByConnection<FilesystemImpl, mojom::Directory>::Start(
      std::make_unique<FilesystemImpl>(std::move(root), client_kind,
                                       std::move(keys)),
      std::move(receiver));
}

// Checks nothing itself. Code that calls the service other than through the message layer has to
// keep to the same kind of path, or the result may lie outside the root.
base::FilePath FilesystemImpl::FullPath(const base::FilePath& path) const {
  // The message layer let through only relative paths below the root.
  return root_.Append(path);
}

// Turns the request into file flags: one disposition from the mode, then the access bits. For
// example, kCreateNew with kRead and kWrite from an untrusted client becomes kCreateNew, kRead,
// kWrite and kNoExecute. Failure is reported through the returned file, which is then invalid and
// holds the error.
base::File FilesystemImpl::Open(const base::FilePath& path,
                                mojom::OpenMode mode,
                                mojom::ReadAccess read_access,
                                mojom::WriteAccess write_access) const {
  uint32_t flags = 0;
  switch (mode) {
    case mojom::OpenMode::kOpenExisting:
      flags = base::File::kOpenExisting;
      break;
    case mojom::OpenMode::kCreateNew:
      flags = base::File::kCreateNew;
      break;
    case mojom::OpenMode::kOpenAlways:
      flags = base::File::kOpenAlways;
      break;
    case mojom::OpenMode::kCreateAlways:
      flags = base::File::kCreateAlways;
      break;
    case mojom::OpenMode::kTruncateExisting:
      flags = base::File::kOpenTruncated;
      break;
  }
  if (read_access == mojom::ReadAccess::kRead)
    flags |= base::File::kRead;
  if (write_access == mojom::WriteAccess::kWrite)
    flags |= base::File::kWrite;
  else if (write_access == mojom::WriteAccess::kAppend)
    flags |= base::File::kAppend;
  // Only files such a client could change get the flag; a read-only open is left as it is.
  if (client_kind_ == ClientKind::kUntrusted &&
      (flags & (base::File::kWrite | base::File::kAppend))) {
    flags |= base::File::kNoExecute;
  }
  return base::File(FullPath(path), flags);
}

// The clone keeps the root and the client kind, so an untrusted client cannot gain a trusted
// connection this way. The key manager is not passed on: a clone opens only plain extended files,
// even when the original has keys.
void FilesystemImpl::Clone(mojo::PendingReceiverEndpoint receiver) {
  Bind(root_, client_kind_, std::move(receiver));
}

void FilesystemImpl::PathExists(const base::FilePath& path,
                                PathExistsCallback callback) {
  std::move(callback).Run(base::PathExists(FullPath(path)));
}

void FilesystemImpl::GetEntries(const base::FilePath& path,
                                mojom::EntriesMode mode,
                                GetEntriesCallback callback) {
  const int types =
      mode == mojom::EntriesMode::kFilesOnly
          ? base::FileEnumerator::kFiles
          : base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories;
  base::FileEnumerator enumerator(
      FullPath(path), /*recursive=*/false, types, L"*",
      base::FileEnumerator::FolderMatchRule::kMatchOnly,
      base::FileEnumerator::EnumerationErrorRule::kStopEnumeration);
  std::vector<base::FilePath> entries;
  for (base::FilePath entry = enumerator.Next(); !entry.empty();
       entry = enumerator.Next()) {
    // The walk is flat: relative to the listed directory, an entry is its
    // own name.
    entries.push_back(entry.BaseName());
  }
  // Next gives an empty path both at the end and on an error, so only the enumerator's error tells
  // them apart. Entries gathered before an error are dropped rather than sent as a partial
  // listing.
  if (enumerator.GetError() != base::File::FILE_OK) {
    std::move(callback).Run(enumerator.GetError(), {});
    return;
  }
  std::move(callback).Run(base::File::FILE_OK, std::move(entries));
}

void FilesystemImpl::OpenFile(const base::FilePath& path,
                              mojom::OpenMode mode,
                              mojom::ReadAccess read_access,
                              mojom::WriteAccess write_access,
                              OpenFileCallback callback) {
  base::File file = Open(path, mode, read_access, write_access);
  if (!file.IsValid()) {
    const base::File::Error error = file.error_details();
    std::move(callback).Run(error, base::File());
    return;
  }
  std::move(callback).Run(base::File::FILE_OK, std::move(file));
}

// Opens the file as OpenFile does, then wraps it as an extended file of the wanted kind. The
// answer is either FILE_OK with a valid file or an error with an empty one.
void FilesystemImpl::OpenExtendedFile(const base::FilePath& path,
                                      mojom::OpenMode mode,
                                      mojom::ReadAccess read_access,
                                      mojom::WriteAccess write_access,
                                      mojom::ExtendedFileKind kind,
                                      OpenExtendedFileCallback callback) {
  base::File file = Open(path, mode, read_access, write_access);
  if (!file.IsValid()) {
    const base::File::Error error = file.error_details();
    std::move(callback).Run(error, ferrow::ExtendedFile());
    return;
  }
  // Comes after the open, so a file that the mode has just created stays on disk, empty, although
  // the request fails. Past this check keys_ can be null only for kPlain.
  if (kind != mojom::ExtendedFileKind::kPlain && !keys_) {
    LOG(ERROR) << "Non plain encryption requested with nullptr key "
                  "encryption manager.";
    file.Close();
    std::move(callback).Run(base::File::FILE_ERROR_FAILED,
                            ferrow::ExtendedFile());
    return;
  }
  uint32_t flags = 0;
  switch (kind) {
    case mojom::ExtendedFileKind::kPlain:
      flags = ferrow::kPlain;
      break;
    case mojom::ExtendedFileKind::kEncrypted:
      flags = ferrow::kEncrypted;
      break;
    case mojom::ExtendedFileKind::kEncryptedOrPlain:
      flags = ferrow::kEncryptedOrPlain;
      break;
  }
  // Both implementations finish initialising during the call, so the
  // answer goes out once it returns.
  ferrow::ExtendedFile extended;
  bool initialized = false;
  // The callback holds a pointer to a local variable, so it has to run before this method returns.
  // An implementation that finished later would write to a dead stack frame.
  extended.Open(FullPath(path), std::move(file), flags, keys_.get(),
                base::CurrentSequencedTaskRunner(),
                base::BindOnce([](bool* done) { *done = true; }, &initialized));
  if (!initialized || !extended.IsValid()) {
    const base::File::Error error = extended.error_details();
    // A failure that left no error of its own must not reach the client as FILE_OK.
    std::move(callback).Run(
        error == base::File::FILE_OK ? base::File::FILE_ERROR_FAILED : error,
        ferrow::ExtendedFile());
    return;
  }
  std::move(callback).Run(base::File::FILE_OK, std::move(extended));
}

void FilesystemImpl::CreateDirectory(const base::FilePath& path,
                                     ErrorCallback callback) {
  // Preset to FILE_OK, so a failure that sets no error can be recognised and sent as
  // FILE_ERROR_FAILED.
  base::File::Error error = base::File::FILE_OK;
  if (!base::CreateDirectoryAndGetError(FullPath(path), &error)) {
    std::move(callback).Run(
        error == base::File::FILE_OK ? base::File::FILE_ERROR_FAILED : error);
    return;
  }
  std::move(callback).Run(base::File::FILE_OK);
}

void FilesystemImpl::DeleteFile(const base::FilePath& path,
                                DeleteFileCallback callback) {
  std::move(callback).Run(base::DeleteFile(FullPath(path)));
}

void FilesystemImpl::GetFileInfo(const base::FilePath& path,
                                 GetFileInfoCallback callback) {
  base::FileInfo info;
  if (!base::GetFileInfo(FullPath(path), &info)) {
    std::move(callback).Run(std::nullopt);
    return;
  }
  std::move(callback).Run(info);
}

// Answers from the file attributes alone, without trying to open the path: whatever has attributes
// counts as readable, and only the read-only attribute makes it unwritable. No value means the
// attributes could not be read, as for a missing path.
void FilesystemImpl::GetPathAccess(const base::FilePath& path,
                                   GetPathAccessCallback callback) {
  const DWORD attributes = ::GetFileAttributesW(FullPath(path).value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    std::move(callback).Run(std::nullopt);
    return;
  }
  std::move(callback).Run(mojom::PathAccess{
      .can_read = true,
      .can_write = (attributes & FILE_ATTRIBUTE_READONLY) == 0});
}

void FilesystemImpl::RenameFile(const base::FilePath& old_path,
                                const base::FilePath& new_path,
                                ErrorCallback callback) {
  base::File::Error error = base::File::FILE_OK;
  if (!base::ReplaceFile(FullPath(old_path), FullPath(new_path), &error)) {
    std::move(callback).Run(
        error == base::File::FILE_OK ? base::File::FILE_ERROR_FAILED : error);
    return;
  }
  std::move(callback).Run(base::File::FILE_OK);
}

// Takes the lock in stages: open the file, creating it if need be, enter the path in the table,
// lock the file, then make the pipe that stands for the lock. Each later failure undoes the stages
// before it; the opened file closes when the method returns.
void FilesystemImpl::LockFile(const base::FilePath& path,
                              LockFileCallback callback) {
  const base::FilePath full_path = FullPath(path);
  base::File file(full_path, base::File::kOpenAlways | base::File::kRead |
                                 base::File::kWrite);
  if (!file.IsValid()) {
    std::move(callback).Run(file.error_details(), {});
    return;
  }
  PathLockTable& table = PathLockTable::Get();
  // The entry belongs to the current holder, so this branch must not remove it.
  if (!table.Insert(full_path)) {
    std::move(callback).Run(base::File::FILE_ERROR_IN_USE, {});
    return;
  }
  // Catches holders the table does not know, such as another process, or another spelling of the
  // path: with "dir/x" locked, "DIR/x" passes the table and fails here.
  const base::File::Error locked = file.Lock(base::File::LockMode::kExclusive);
  if (locked != base::File::FILE_OK) {
    table.Remove(full_path);
    std::move(callback).Run(locked, {});
    return;
  }
  mojo::MojoHandle local = 0;
  mojo::MojoHandle remote = 0;
  if (mojo::MojoCreateMessagePipe(nullptr, &local, &remote) !=
      mojo::MOJO_RESULT_OK) {
    file.Unlock();
    table.Remove(full_path);
    std::move(callback).Run(base::File::FILE_ERROR_FAILED, {});
    return;
  }
  // From here the lock object owns the open file and the table entry. It hangs on its own pipe, so
  // the lock outlives the directory connection it was asked for on.
  OwnedByConnection<FileLockImpl, mojom::FileLock>::Start(
      std::make_unique<FileLockImpl>(full_path, std::move(file)),
      mojo::PendingReceiverEndpoint(local));
  std::move(callback).Run(base::File::FILE_OK,
                          mojo::PendingRemoteEndpoint(remote, 0));
}

FileLockImpl::FileLockImpl(base::FilePath path, base::File file)
    : path_(std::move(path)), file_(std::move(file)) {}

FileLockImpl::~FileLockImpl() {
  // The client went without releasing: closing the file ends the lock.
  if (file_.IsValid()) {
    PathLockTable::Get().Remove(path_);
    file_.Close();
  }
}

void FileLockImpl::Release(ReleaseCallback callback) {
  // A closed file marks a lock already released; the connection stays open and can still ask.
  if (!file_.IsValid()) {
    std::move(callback).Run(base::File::FILE_ERROR_INVALID_OPERATION);
    return;
  }
  // The client gets the unlock's own result. Whatever it is, the table entry goes and the file is
  // closed, so the object cannot be released twice.
  const base::File::Error unlocked = file_.Unlock();
  std::move(callback).Run(unlocked);
  PathLockTable::Get().Remove(path_);
  file_.Close();
}

}  // namespace storage
