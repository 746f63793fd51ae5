// The unzip service in a process of its own for the tests, until the
// updater's worker mode serves it: a non-broker node that accepts the
// invitation sent to it on the named pipe PIPE, serves UnzipperImpl on the
// attached pipe and exits 0 once that connection closes.
//   unzip_service_test_child.exe PIPE
#include <windows.h>

#include <string>

#include "base/functional/bind.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/threading/thread.h"
#include "components/services/unzip/unzipper_impl.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/invited_child.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/test/serve_until_disconnected.h"

namespace {

using mojo::MojoHandle;

int Run(const std::wstring& name) {
  base::Thread io("ipc!");
  MojoHandle pipe = 0;
  if (const int failed =
          mojo::core::test::AcceptInvitationOnPipe(name, io, &pipe))
    return failed;
  mojo::MojoSetSystemThunks(mojo::core::GetSystemThunks());
  base::ThreadPool::Create("UnzipService");
  base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
  {
    base::SingleThreadTaskExecutor executor;
    unzip::UnzipperImpl impl;
    mojo::test::ServeUntilDisconnected<unzip::mojom::Unzipper>(&impl, pipe);
  }
  // The node's links and the pool's threads end with the process.
  ::ExitProcess(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2)
    return 90;
  return Run(argv[1]);
}
