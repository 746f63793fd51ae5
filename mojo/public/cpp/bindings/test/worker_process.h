// A worker process beside the test: this process's I/O thread for the
// node, the worker started on a named pipe of its own, and the message pipe
// of the invitation sent to it.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_WORKER_PROCESS_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_WORKER_PROCESS_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/check.h"
#include "base/threading/thread.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/child_process.h"
#include "mojo/public/c/system/thunks.h"

namespace mojo::test {

class WorkerProcess {
 public:
  WorkerProcess() : io_("ipc!") {
    core::SetFrameCipherOnForTesting(false);
    CHECK(io_.StartWithOptions(
        base::Thread::Options(base::MessagePumpType::kIo, 0)));
    core::SetIoTaskRunner(io_.task_runner());
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess() {
    core::SetIoTaskRunner(std::nullopt);
    io_.Stop();
    core::SetFrameCipherOnForTesting(std::nullopt);
  }

  // Starts `program` (beside the test) with `mode`; the invitation's pipe,
  // or 0.
  MojoHandle Start(const wchar_t* program, const std::wstring& mode) {
    child_ = core::test::StartChildOnPipe(program, mode);
    if (!child_.server.IsValid())
      return 0;
    MojoHandle invitation = 0;
    MojoCreateInvitation(nullptr, &invitation);
    const uint32_t slot0 = 0;
    MojoHandle pipe = 0;
    if (MojoAttachMessagePipeToInvitation(invitation, &slot0, 4, nullptr,
                                          &pipe) != MOJO_RESULT_OK) {
      return 0;
    }
    record_ = {sizeof(record_), core::kPlatformHandleKindWindows,
               reinterpret_cast<uint64_t>(child_.server.Take())};
    const core::TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0,
                                                    &record_};
    if (MojoSendInvitation(invitation, nullptr, &endpoint, nullptr, 0,
                           nullptr) != MOJO_RESULT_OK) {
      return 0;
    }
    return pipe;
  }

  // The worker's exit code once it ended, or -1.
  int WaitForExit() {
    int exit_code = -1;
    if (!child_.process.WaitForExit(&exit_code))
      return -1;
    return exit_code;
  }

 private:
  base::Thread io_;
  core::test::ChildOnPipe child_;
  core::PlatformHandleRecord record_ = {};
};

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_WORKER_PROCESS_H_
