// The storage directory service: another party's access to one directory
// tree, and to nothing outside it, over storage.mojom.Directory, with
// advisory locks handed out as storage.mojom.FileLock connections.
#ifndef COMPONENTS_SERVICES_STORAGE_PUBLIC_CPP_FILESYSTEM_FILESYSTEM_IMPL_H_
#define COMPONENTS_SERVICES_STORAGE_PUBLIC_CPP_FILESYSTEM_FILESYSTEM_IMPL_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "components/services/storage/public/mojom/directory.h"
#include "ferrow/components/secure_keys/key_encryption_manager.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace storage {

// Every service object of the process shares one table of locked paths:
// full paths with their separators made backslashes, case kept.
class PathLockTable {
 public:
  static PathLockTable& Get();

  // False when the path is already in the table.
  bool Insert(const base::FilePath& path);
  void Remove(const base::FilePath& path);

 private:
  PathLockTable() = default;

  base::Lock lock_;
  std::set<std::wstring> paths_;
};

class FilesystemImpl : public mojom::Directory {
 public:
  enum class ClientKind { kTrusted = 0, kUntrusted = 1 };

  // Without a key encryption manager (the updater makes none) only plain
  // extended files can be opened.
  FilesystemImpl(base::FilePath root,
                 ClientKind client_kind,
                 base::SharedRef<ferrow::KeyEncryptionManager> keys = nullptr);
  FilesystemImpl(const FilesystemImpl&) = delete;
  FilesystemImpl& operator=(const FilesystemImpl&) = delete;
  ~FilesystemImpl() override;

  // A new service object owned by the connection of `receiver`, bound to
  // the current sequence; it goes away when the connection closes.
  static void Bind(
      base::FilePath root,
      ClientKind client_kind,
      mojo::PendingReceiverEndpoint receiver,
      base::SharedRef<ferrow::KeyEncryptionManager> keys = nullptr);

  // mojom::Directory:
  void Clone(mojo::PendingReceiverEndpoint receiver) override;
  void PathExists(const base::FilePath& path,
                  PathExistsCallback callback) override;
  void GetEntries(const base::FilePath& path,
                  mojom::EntriesMode mode,
                  GetEntriesCallback callback) override;
  void OpenFile(const base::FilePath& path,
                mojom::OpenMode mode,
                mojom::ReadAccess read_access,
                mojom::WriteAccess write_access,
                OpenFileCallback callback) override;
  void OpenExtendedFile(const base::FilePath& path,
                        mojom::OpenMode mode,
                        mojom::ReadAccess read_access,
                        mojom::WriteAccess write_access,
                        mojom::ExtendedFileKind kind,
                        OpenExtendedFileCallback callback) override;
  void CreateDirectory(const base::FilePath& path,
                       ErrorCallback callback) override;
  void DeleteFile(const base::FilePath& path,
                  DeleteFileCallback callback) override;
  void GetFileInfo(const base::FilePath& path,
                   GetFileInfoCallback callback) override;
  void GetPathAccess(const base::FilePath& path,
                     GetPathAccessCallback callback) override;
  void RenameFile(const base::FilePath& old_path,
                  const base::FilePath& new_path,
                  ErrorCallback callback) override;
  void LockFile(const base::FilePath& path, LockFileCallback callback) override;

 private:
  base::FilePath FullPath(const base::FilePath& path) const;
  base::File Open(const base::FilePath& path,
                  mojom::OpenMode mode,
                  mojom::ReadAccess read_access,
                  mojom::WriteAccess write_access) const;

  const base::FilePath root_;
  const ClientKind client_kind_;
  const base::SharedRef<ferrow::KeyEncryptionManager> keys_;
};

// One lock: the locked file, open, until Release or the closing of its
// connection.
class FileLockImpl : public mojom::FileLock {
 public:
  FileLockImpl(base::FilePath path, base::File file);
  FileLockImpl(const FileLockImpl&) = delete;
  FileLockImpl& operator=(const FileLockImpl&) = delete;
  ~FileLockImpl() override;

  // mojom::FileLock:
  void Release(ReleaseCallback callback) override;

 private:
  const base::FilePath path_;
  base::File file_;
};

}  // namespace storage

#endif  // COMPONENTS_SERVICES_STORAGE_PUBLIC_CPP_FILESYSTEM_FILESYSTEM_IMPL_H_
