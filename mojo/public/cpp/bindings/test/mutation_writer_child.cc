// A worker process for the connector's mutation test: a non-broker node
// that accepts the invitation sent to it on the named pipe PIPE and, for
// each message on the attached pipe, writes that message's bytes on the
// pipe end attached to it and closes that end. The damaged messages so
// reach the test from another process. Exits 0 once its peer closes.
//   mutation_writer_child.exe PIPE
//   mutation_writer_child.exe end PID CODE   (how a worker is ended)
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/test/end_process.h"
#include "base/threading/thread.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/invited_child.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core {
namespace {

// 0, or the exit code for the step that failed.
int Forward(const SystemThunks& t, MojoHandle control) {
  MojoMessageHandle message = 0;
  if (t.ReadMessage(control, nullptr, &message) != MOJO_RESULT_OK)
    return 96;
  void* data = nullptr;
  uint32_t size = 0;
  MojoHandle target = 0;
  uint32_t num_handles = 1;
  if (t.GetMessageData(message, nullptr, &data, &size, &target, &num_handles) !=
          MOJO_RESULT_OK ||
      num_handles != 1) {
    return 97;
  }
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(data),
                             static_cast<const uint8_t*>(data) + size);
  t.DestroyMessage(message);

  MojoMessageHandle damaged = 0;
  t.CreateMessage(nullptr, &damaged);
  void* buffer = nullptr;
  const OptionsHeader commit = {sizeof(commit),
                                MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  t.AppendMessageData(damaged, static_cast<uint32_t>(bytes.size()), nullptr, 0,
                      &commit, &buffer, nullptr);
  if (!bytes.empty())
    memcpy(buffer, bytes.data(), bytes.size());
  const MojoResult written = t.WriteMessage(target, damaged, nullptr);
  t.Close(target);
  return written == MOJO_RESULT_OK ? 0 : 98;
}

int Run(const std::wstring& name) {
  base::Thread io("ipc!");
  MojoHandle control = 0;
  if (const int failed = test::AcceptInvitationOnPipe(name, io, &control))
    base::test::EndThisProcessFromAnother(failed);
  const SystemThunks& t = *GetSystemThunks();
  int exit_code = 0;
  for (;;) {
    if (!test::WaitForSignals(t, control,
                              MOJO_SIGNAL_READABLE | MOJO_SIGNAL_PEER_CLOSED,
                              test::kParentCommandBound))
      break;
    SignalsState state = {};
    t.QuerySignals(control, &state);
    if (!(state.satisfied_signals & MOJO_SIGNAL_READABLE))
      break;  // peer closed, nothing left to read
    if ((exit_code = Forward(t, control)) != 0)
      break;
  }
  t.Close(control);
  base::test::EndThisProcessFromAnother(exit_code);
}

}  // namespace
}  // namespace mojo::core

int wmain(int argc, wchar_t** argv) {
  if (const int ended = base::test::EndProcessIfAsked(argc, argv); ended >= 0) {
    return ended;
  }
  if (argc != 2)
    return 90;
  return mojo::core::Run(argv[1]);
}
