// A worker process beside the test: this process's I/O thread for the
// node, the worker started on a named pipe of its own, and the message pipe
// of the invitation sent to it. Every wait on the worker is bounded, and a
// worker still running when its case ends is ended with it.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_WORKER_PROCESS_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_WORKER_PROCESS_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <thread>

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
    // None is left on a pipe for a later case, or for a later program that
    // reuses this process's id and so the pipe's name.
    if (child_.process.IsValid())
      child_.process.Terminate(core::test::kChildEndedByTest, true);
    core::SetIoTaskRunner(std::nullopt);
    io_.Stop();
    core::SetFrameCipherOnForTesting(std::nullopt);
  }

  // Starts `program` (beside the test) with `mode`; the invitation's pipe,
  // or 0 and error() says why.
  MojoHandle Start(const wchar_t* program, const std::wstring& mode) {
    child_ = core::test::StartChildOnPipe(program, mode);
    if (!child_.server.IsValid()) {
      error_ = child_.error;
      return 0;
    }
    MojoHandle invitation = 0;
    MojoCreateInvitation(nullptr, &invitation);
    const uint32_t slot0 = 0;
    MojoHandle pipe = 0;
    if (MojoAttachMessagePipeToInvitation(invitation, &slot0, 4, nullptr,
                                          &pipe) != MOJO_RESULT_OK) {
      error_ = "cannot attach a pipe to the invitation";
      return 0;
    }
    record_ = {sizeof(record_), core::kPlatformHandleKindWindows,
               reinterpret_cast<uint64_t>(child_.server.Take())};
    const core::TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0,
                                                    &record_};
    if (MojoSendInvitation(invitation, nullptr, &endpoint, nullptr, 0,
                           nullptr) != MOJO_RESULT_OK) {
      error_ = "cannot send the invitation";
      return 0;
    }
    return pipe;
  }

  // The worker's exit code once it ended, or -1 when it did not end within
  // the wait (it is ended then, and error() says so).
  int WaitForExit(base::TimeDelta timeout = core::test::kChildWait) {
    int exit_code = -1;
    if (!child_.process.IsValid()) {
      error_ = "no worker was started";
      return -1;
    }
    if (child_.process.WaitForExitWithTimeout(timeout, &exit_code)) {
      child_.process = base::Process();
      return exit_code;
    }
    error_ = "the worker had not ended " + std::to_string(timeout.InSeconds()) +
             " s after its peer went; it was ended";
    child_.process.Terminate(core::test::kChildEndedByTest, true);
    child_.process = base::Process();
    return -1;
  }

  // The running worker's id, or 0.
  base::ProcessId pid() const {
    return child_.process.IsValid() ? child_.process.Pid() : 0;
  }

  // What was missing when Start or WaitForExit failed, or what a Deadline
  // ran out on.
  const std::string& error() const { return error_; }

  // While it lives, ends the worker once `timeout` passed, so a wait on it
  // that has no bound of its own (a sync call) ends as a disconnection;
  // `what` (the wait) goes into error().
  class Deadline {
   public:
    Deadline(WorkerProcess& worker,
             std::string what,
             base::TimeDelta timeout = core::test::kChildWait)
        : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
      const HANDLE process = worker.child_.process.Handle();
      watcher_ = std::thread(
          [this, &worker, process, timeout, what = std::move(what)] {
            if (::WaitForSingleObject(
                    done_, static_cast<DWORD>(timeout.InMilliseconds())) ==
                    WAIT_TIMEOUT &&
                process) {
              worker.error_ = what + " did not come within " +
                              std::to_string(timeout.InSeconds()) +
                              " s; the worker was ended";
              ::TerminateProcess(process, core::test::kChildEndedByTest);
            }
          });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
      ::SetEvent(done_);
      watcher_.join();
      ::CloseHandle(done_);
    }

   private:
    const HANDLE done_;
    std::thread watcher_;
  };

 private:
  base::Thread io_;
  core::test::ChildOnPipe child_;
  core::PlatformHandleRecord record_ = {};
  std::string error_;
};

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_WORKER_PROCESS_H_
