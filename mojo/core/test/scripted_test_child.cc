// A worker process of the cross-process tests: a non-broker node that
// accepts the invitation sent to it on the named pipe PIPE, extracts the
// pipe attached under the 4-byte name 0 and runs each message arriving
// there as a portal script command, answering with the command's reply.
// It exits 0 once the pipe's peer closes.
//   scripted_test_child.exe PIPE
#include <windows.h>

#include <string>

#include "base/threading/thread.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/invited_child.h"
#include "mojo/core/test/portal_script.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core {
namespace {

int Run(const std::wstring& name) {
  base::Thread io("ipc!");
  MojoHandle control = 0;
  if (const int failed = test::AcceptInvitationOnPipe(name, io, &control))
    return failed;
  const SystemThunks& t = *GetSystemThunks();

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
          !test::WaitForSignals(t, control, MOJO_SIGNAL_READABLE,
                                test::kParentCommandBound)) {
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
