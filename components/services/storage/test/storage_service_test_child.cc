// The storage directory service in a process of its own, with a key
// encryption manager over the test key provider: a non-broker node that
// accepts the invitation sent on the named pipe PIPE and serves ROOT on the
// attached pipe. Each extended file it opens gets "child;" written at its
// position before it is sent, so the receiver shows where it continues.
// It exits 0 once the connection closes.
//   storage_service_test_child.exe ROOT PIPE
#include <windows.h>

#include <string>

#include "base/functional/bind.h"
#include "base/task/single_thread_task_executor.h"
#include "base/threading/thread.h"
#include "components/services/storage/public/cpp/filesystem/filesystem_impl.h"
#include "ferrow/components/secure_keys/test/test_key_provider.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/invited_child.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/serve_until_disconnected.h"

namespace {

class WritingFilesystem : public storage::FilesystemImpl {
 public:
  using FilesystemImpl::FilesystemImpl;

  void OpenExtendedFile(const base::FilePath& path,
                        storage::mojom::OpenMode mode,
                        storage::mojom::ReadAccess read_access,
                        storage::mojom::WriteAccess write_access,
                        storage::mojom::ExtendedFileKind kind,
                        OpenExtendedFileCallback callback) override {
    FilesystemImpl::OpenExtendedFile(
        path, mode, read_access, write_access, kind,
        base::BindOnce(
            [](OpenExtendedFileCallback callback, base::File::Error error,
               ferrow::ExtendedFile file) {
              static constexpr char kText[] = "child;";
              file.WriteAtCurrentPos(std::span(
                  reinterpret_cast<const uint8_t*>(kText), sizeof(kText) - 1));
              std::move(callback).Run(error, std::move(file));
            },
            std::move(callback)));
  }
};

int Run(const std::wstring& root, const std::wstring& name) {
  base::Thread io("ipc!");
  mojo::MojoHandle pipe = 0;
  if (const int failed =
          mojo::core::test::AcceptInvitationOnPipe(name, io, &pipe))
    return failed;
  mojo::MojoSetSystemThunks(mojo::core::GetSystemThunks());
  {
    base::SingleThreadTaskExecutor executor;
    WritingFilesystem impl(
        base::FilePath(root), storage::FilesystemImpl::ClientKind::kTrusted,
        base::MakeSharedRef<ferrow::KeyEncryptionManager>(
            "user", "",
            std::vector<base::SharedRef<ferrow::KeyProvider>>{
                base::MakeSharedRef<ferrow::test::TestKeyProvider>(8, 0x71)}));
    mojo::test::ServeUntilDisconnected<storage::mojom::Directory>(&impl,
                                                                   pipe);
  }
  // The node's links end with the process.
  ::ExitProcess(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3)
    return 90;
  return Run(argv[1], argv[2]);
}
