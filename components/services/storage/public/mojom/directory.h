// storage.mojom.Directory and storage.mojom.FileLock, written by hand as
// generated code would be: their proxies (callback and blocking forms),
// stubs and validation tables.
//   interface Directory {
//     Clone(pending_receiver<Directory> receiver);
//     [Sync] PathExists(RelativePath path) => (bool exists);
//     [Sync] GetEntries(RelativePath path, EntriesMode mode)
//         => (FileError error, array<FilePath> entries);
//     [Sync] OpenFile(RelativePath path, OpenMode mode, ReadAccess read,
//                     WriteAccess write) => (FileError error, File? file);
//     [Sync] OpenExtendedFile(..., ExtendedFileKind kind)
//         => (FileError error, ExtendedFile? file);
//     [Sync] CreateDirectory(RelativePath path) => (FileError error);
//     [Sync] DeleteFile(RelativePath path) => (bool success);
//     [Sync] GetFileInfo(RelativePath path) => (FileInfo? info);
//     [Sync] GetPathAccess(RelativePath path) => (PathAccess? info);
//     [Sync] RenameFile(RelativePath old, RelativePath new)
//         => (FileError error);
//     [Sync] LockFile(RelativePath path)
//         => (FileError error, pending_remote<FileLock>? lock);
//   };
//   interface FileLock { [Sync] Release() => (FileError error); };
// Every path a peer sends is relative and stays below the served root: a
// path that is absolute, names its parent or names a device fails to read,
// which closes the connection.
#ifndef COMPONENTS_SERVICES_STORAGE_PUBLIC_MOJOM_DIRECTORY_H_
#define COMPONENTS_SERVICES_STORAGE_PUBLIC_MOJOM_DIRECTORY_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/task/sequence_manager/thread_controller_long_task_tracker.h"
#include "ferrow/components/extended_files/extended_file.h"
#include "mojo/public/cpp/bindings/interface_endpoint_client.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/method_trace.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace storage::mojom {

inline constexpr uint32_t kCloneOrdinal = 0x7188F931;
inline constexpr uint32_t kPathExistsOrdinal = 0x5B920172;
inline constexpr uint32_t kGetEntriesOrdinal = 0x2184AA3F;
inline constexpr uint32_t kOpenFileOrdinal = 0x33F531D6;
inline constexpr uint32_t kOpenExtendedFileOrdinal = 0x1648EB91;
inline constexpr uint32_t kCreateDirectoryOrdinal = 0x66D20976;
inline constexpr uint32_t kDeleteFileOrdinal = 0x5427110D;
inline constexpr uint32_t kGetFileInfoOrdinal = 0x57680ECA;
inline constexpr uint32_t kGetPathAccessOrdinal = 0x1A64169E;
inline constexpr uint32_t kRenameFileOrdinal = 0x5834C492;
inline constexpr uint32_t kLockFileOrdinal = 0x69E9E1CB;
inline constexpr uint32_t kReleaseOrdinal = 0x12BF2826;

enum class OpenMode : int32_t {
  kOpenExisting = 0,
  kCreateNew = 1,
  kOpenAlways = 2,
  kCreateAlways = 3,
  kTruncateExisting = 4,
};
enum class ReadAccess : int32_t { kNoRead = 0, kRead = 1 };
enum class WriteAccess : int32_t { kNoWrite = 0, kWrite = 1, kAppend = 2 };
enum class EntriesMode : int32_t { kFilesOnly = 0, kFilesAndDirectories = 1 };
enum class ExtendedFileKind : int32_t {
  kPlain = 0,
  kEncrypted = 1,
  kEncryptedOrPlain = 2,
};

struct PathAccess {
  bool can_read = false;
  bool can_write = false;
  friend bool operator==(const PathAccess&, const PathAccess&) = default;
};

// Whether a peer's path may be served: relative (no drive letter with a
// separator, no leading pair of separators), without a component that names
// the parent, without a colon (a stream, a drive or a device's colon), and
// without a component that names a device (base::NamesDevice, the rules the
// zip reader uses), which would open the device instead of a file below the
// root.
bool IsServableRelativePath(const base::FilePath& path);

// A file error as it travels: FILE_ERROR_MAX, which is no error of the
// wire, goes as FILE_ERROR_FAILED.
int32_t FileErrorToWire(base::File::Error error);

class DirectoryProxy;
class DirectoryStub;
class FileLockProxy;
class FileLockStub;

class Directory {
 public:
  static constexpr char Name_[] = "storage.mojom.Directory";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = true;
  static constexpr uint32_t kSyncMethods[] = {
      kPathExistsOrdinal,       kGetEntriesOrdinal,      kOpenFileOrdinal,
      kOpenExtendedFileOrdinal, kCreateDirectoryOrdinal, kDeleteFileOrdinal,
      kGetFileInfoOrdinal,      kGetPathAccessOrdinal,   kRenameFileOrdinal,
      kLockFileOrdinal};
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{kSyncMethods};

  using Proxy_ = DirectoryProxy;
  using Stub_ = DirectoryStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // Each method's trace hash, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  using PathExistsCallback = base::OnceCallback<void(bool)>;
  using GetEntriesCallback =
      base::OnceCallback<void(base::File::Error, std::vector<base::FilePath>)>;
  // The file is invalid when the open failed.
  using OpenFileCallback =
      base::OnceCallback<void(base::File::Error, base::File)>;
  // An extended file travels as its file and its context; empty when the
  // open failed.
  using OpenExtendedFileCallback =
      base::OnceCallback<void(base::File::Error, ferrow::ExtendedFile)>;
  using ErrorCallback = base::OnceCallback<void(base::File::Error)>;
  using DeleteFileCallback = base::OnceCallback<void(bool)>;
  using GetFileInfoCallback =
      base::OnceCallback<void(std::optional<base::FileInfo>)>;
  using GetPathAccessCallback =
      base::OnceCallback<void(std::optional<PathAccess>)>;
  // The lock's client end; no pipe when the lock failed.
  using LockFileCallback =
      base::OnceCallback<void(base::File::Error, mojo::PendingRemoteEndpoint)>;

  virtual ~Directory() = default;
  virtual void Clone(mojo::PendingReceiverEndpoint receiver) = 0;
  virtual void PathExists(const base::FilePath& path,
                          PathExistsCallback callback) = 0;
  virtual void GetEntries(const base::FilePath& path,
                          EntriesMode mode,
                          GetEntriesCallback callback) = 0;
  virtual void OpenFile(const base::FilePath& path,
                        OpenMode mode,
                        ReadAccess read_access,
                        WriteAccess write_access,
                        OpenFileCallback callback) = 0;
  virtual void OpenExtendedFile(const base::FilePath& path,
                                OpenMode mode,
                                ReadAccess read_access,
                                WriteAccess write_access,
                                ExtendedFileKind kind,
                                OpenExtendedFileCallback callback) = 0;
  virtual void CreateDirectory(const base::FilePath& path,
                               ErrorCallback callback) = 0;
  virtual void DeleteFile(const base::FilePath& path,
                          DeleteFileCallback callback) = 0;
  virtual void GetFileInfo(const base::FilePath& path,
                           GetFileInfoCallback callback) = 0;
  virtual void GetPathAccess(const base::FilePath& path,
                             GetPathAccessCallback callback) = 0;
  virtual void RenameFile(const base::FilePath& old_path,
                          const base::FilePath& new_path,
                          ErrorCallback callback) = 0;
  virtual void LockFile(const base::FilePath& path,
                        LockFileCallback callback) = 0;
};

class DirectoryProxy {
 public:
  explicit DirectoryProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  void Clone(mojo::PendingReceiverEndpoint receiver);
  void PathExists(const base::FilePath& path,
                  Directory::PathExistsCallback callback);
  void GetEntries(const base::FilePath& path,
                  EntriesMode mode,
                  Directory::GetEntriesCallback callback);
  void OpenFile(const base::FilePath& path,
                OpenMode mode,
                ReadAccess read_access,
                WriteAccess write_access,
                Directory::OpenFileCallback callback);
  void OpenExtendedFile(const base::FilePath& path,
                        OpenMode mode,
                        ReadAccess read_access,
                        WriteAccess write_access,
                        ExtendedFileKind kind,
                        Directory::OpenExtendedFileCallback callback);
  void CreateDirectory(const base::FilePath& path,
                       Directory::ErrorCallback callback);
  void DeleteFile(const base::FilePath& path,
                  Directory::DeleteFileCallback callback);
  void GetFileInfo(const base::FilePath& path,
                   Directory::GetFileInfoCallback callback);
  void GetPathAccess(const base::FilePath& path,
                     Directory::GetPathAccessCallback callback);
  void RenameFile(const base::FilePath& old_path,
                  const base::FilePath& new_path,
                  Directory::ErrorCallback callback);
  void LockFile(const base::FilePath& path,
                Directory::LockFileCallback callback);

  // The blocking forms: false when the call ended without a reply, the
  // out-parameters then as the caller preset them.
  bool PathExists(const base::FilePath& path, bool* exists);
  bool GetEntries(const base::FilePath& path,
                  EntriesMode mode,
                  base::File::Error* error,
                  std::vector<base::FilePath>* entries);
  bool OpenFile(const base::FilePath& path,
                OpenMode mode,
                ReadAccess read_access,
                WriteAccess write_access,
                base::File::Error* error,
                base::File* file);
  bool OpenExtendedFile(const base::FilePath& path,
                        OpenMode mode,
                        ReadAccess read_access,
                        WriteAccess write_access,
                        ExtendedFileKind kind,
                        base::File::Error* error,
                        ferrow::ExtendedFile* file);
  bool CreateDirectory(const base::FilePath& path, base::File::Error* error);
  bool DeleteFile(const base::FilePath& path, bool* success);
  bool GetFileInfo(const base::FilePath& path,
                   std::optional<base::FileInfo>* info);
  bool GetPathAccess(const base::FilePath& path,
                     std::optional<PathAccess>* access);
  bool RenameFile(const base::FilePath& old_path,
                  const base::FilePath& new_path,
                  base::File::Error* error);
  bool LockFile(const base::FilePath& path,
                base::File::Error* error,
                mojo::PendingRemoteEndpoint* lock);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class DirectoryStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit DirectoryStub(Directory* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  Directory* const impl_;
};

class FileLock {
 public:
  static constexpr char Name_[] = "storage.mojom.FileLock";
  static constexpr uint32_t Version_ = 0;
  static constexpr bool kHasSyncMethods = true;
  static constexpr uint32_t kSyncMethods[] = {kReleaseOrdinal};
  static constexpr std::span<const uint32_t> kSyncMethodOrdinals{kSyncMethods};

  using Proxy_ = FileLockProxy;
  using Stub_ = FileLockStub;
  class RequestValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  class ResponseValidator_ : public mojo::MessageSink {
   public:
    bool Accept(mojo::Message* message) override;
  };
  static base::sequence_manager::IpcMethodInfoFunction MessageToMethodInfo_(
      mojo::Message& message);
  static const char* MessageToMethodName_(mojo::Message& message);
  // Each method's trace hash, by ordinal.
  static std::span<const mojo::MethodTrace> Traces_();

  using ReleaseCallback = base::OnceCallback<void(base::File::Error)>;

  virtual ~FileLock() = default;
  virtual void Release(ReleaseCallback callback) = 0;
};

class FileLockProxy {
 public:
  explicit FileLockProxy(mojo::InterfaceEndpointClient* client)
      : client_(client) {}

  void Release(FileLock::ReleaseCallback callback);
  bool Release(base::File::Error* error);

 private:
  mojo::InterfaceEndpointClient* const client_;
};

class FileLockStub : public mojo::MessageReceiverWithResponderStatus {
 public:
  explicit FileLockStub(FileLock* impl) : impl_(impl) {}

  bool Accept(mojo::Message* message) override;
  bool AcceptWithReply(
      mojo::Message* message,
      std::unique_ptr<mojo::MessageReceiverWithStatus> responder) override;

 private:
  FileLock* const impl_;
};

// Requests as the proxy writes them (callback form), for tests that damage
// them. The path is written as given, unchecked.
mojo::Message BuildPathRequest(uint32_t ordinal, const base::FilePath& path);
mojo::Message BuildGetEntriesRequest(const base::FilePath& path,
                                     EntriesMode mode);
mojo::Message BuildOpenFileRequest(const base::FilePath& path,
                                   OpenMode mode,
                                   ReadAccess read_access,
                                   WriteAccess write_access);
mojo::Message BuildOpenExtendedFileRequest(const base::FilePath& path,
                                           OpenMode mode,
                                           ReadAccess read_access,
                                           WriteAccess write_access,
                                           ExtendedFileKind kind);
mojo::Message BuildRenameFileRequest(const base::FilePath& old_path,
                                     const base::FilePath& new_path);
mojo::Message BuildReleaseRequest();

}  // namespace storage::mojom

#endif  // COMPONENTS_SERVICES_STORAGE_PUBLIC_MOJOM_DIRECTORY_H_
