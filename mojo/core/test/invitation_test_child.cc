// A worker process for the invitation tests: a non-broker node that
// accepts the invitation sent to it on the named pipe PIPE, extracts the
// pipe attached under the 4-byte name 0, answers each text message with
// "child got: " and the text, and exits 0 once its peer closes.
//   invitation_test_child.exe PIPE
#include <windows.h>

#include <string>

#include "base/threading/thread.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/invited_child.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core {
namespace {

std::string ReadText(const SystemThunks& t, MojoHandle pipe) {
  MojoMessageHandle message = 0;
  if (t.ReadMessage(pipe, nullptr, &message) != MOJO_RESULT_OK)
    return "";
  void* data = nullptr;
  uint32_t size = 0;
  t.GetMessageData(message, nullptr, &data, &size, nullptr, nullptr);
  std::string text(static_cast<const char*>(data), size);
  t.DestroyMessage(message);
  return text;
}

bool WriteText(const SystemThunks& t, MojoHandle pipe, const std::string& text) {
  MojoMessageHandle message = 0;
  t.CreateMessage(nullptr, &message);
  void* buffer = nullptr;
  const OptionsHeader commit = {sizeof(commit),
                                MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  t.AppendMessageData(message, text.size(), nullptr, 0, &commit, &buffer,
                      nullptr);
  memcpy(buffer, text.data(), text.size());
  return t.WriteMessage(pipe, message, nullptr) == MOJO_RESULT_OK;
}

int Run(const std::wstring& name) {
  base::Thread io("ipc!");
  MojoHandle worker = 0;
  if (const int failed = test::AcceptInvitationOnPipe(name, io, &worker))
    return failed;
  const SystemThunks& t = *GetSystemThunks();

  int exit_code = 0;
  for (;;) {
    if (!test::WaitForSignals(t, worker,
                              MOJO_SIGNAL_READABLE | MOJO_SIGNAL_PEER_CLOSED,
                              test::kParentCommandBound)) {
      exit_code = 96;
      break;
    }
    SignalsState state = {};
    t.QuerySignals(worker, &state);
    if (state.satisfied_signals & MOJO_SIGNAL_READABLE) {
      if (!WriteText(t, worker, "child got: " + ReadText(t, worker)))
        exit_code = 97;
      continue;
    }
    break;  // peer closed, nothing left to read
  }
  t.Close(worker);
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
