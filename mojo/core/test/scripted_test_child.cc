// A worker process of the cross-process tests: a non-broker node that
// accepts the invitation sent to it on the named pipe PIPE, extracts the
// pipe attached under the 4-byte name 0 and runs each message arriving
// there as a portal script command, answering with the command's reply.
// It exits 0 once the pipe's peer closes.
//   scripted_test_child.exe PIPE
#include <windows.h>

#include <string>

#include "base/threading/thread.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/portal_script.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core {
namespace {

struct HandleRecord {
  uint32_t size;
  uint32_t kind;
  uint64_t value;
};

int Run(const std::wstring& name) {
  const HANDLE pipe =
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    return 91;
  SetFrameCipherOnForTesting(false);
  if (!InitIpczDriverNode({0, 1, 0}))
    return 92;
  base::Thread io("ipc!");
  if (!io.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0)))
    return 93;
  SetIoTaskRunner(io.task_runner());

  const SystemThunks& t = *GetSystemThunks();
  HandleRecord record = {sizeof(record), 3, reinterpret_cast<uint64_t>(pipe)};
  const TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0,
                                            &record};
  MojoHandle invitation = 0;
  if (t.AcceptInvitation(&endpoint, nullptr, &invitation) != MOJO_RESULT_OK)
    return 94;
  const uint32_t slot0 = 0;
  MojoHandle control = 0;
  if (t.ExtractMessagePipeFromInvitation(invitation, &slot0, 4, nullptr,
                                         &control) != MOJO_RESULT_OK) {
    return 95;
  }
  t.Close(invitation);

  int exit_code = 0;
  {
    test::PortalScript script(t);
    for (;;) {
      test::ScriptMessage command;
      MojoResult result = MOJO_RESULT_OK;
      if (test::ReadScriptMessage(t, control, &command, &result)) {
        if (test::WriteScriptMessage(t, control, script.Run(std::move(command))) !=
            MOJO_RESULT_OK) {
          exit_code = 97;
          break;
        }
        continue;
      }
      if (result != MOJO_RESULT_SHOULD_WAIT ||
          !test::WaitForSignals(t, control, MOJO_SIGNAL_READABLE)) {
        break;  // peer closed, nothing left to read
      }
    }
  }
  t.Close(control);
  // The node's links close with the process.
  ::ExitProcess(exit_code);
}

}  // namespace
}  // namespace mojo::core

int wmain(int argc, wchar_t** argv) {
  if (argc != 2)
    return 90;
  return mojo::core::Run(argv[1]);
}
