// A worker process for the invitation tests: a non-broker node that
// accepts the invitation sent to it on the named pipe PIPE, extracts the
// pipe attached under the 4-byte name 0, answers each text message with
// "child got: " and the text, and exits 0 once its peer closes.
//   invitation_test_child.exe PIPE
#include <windows.h>

#include <string>

#include "base/threading/thread.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core {
namespace {

struct HandleRecord {
  uint32_t size;
  uint32_t kind;
  uint64_t value;
};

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
  MojoHandle worker = 0;
  if (t.ExtractMessagePipeFromInvitation(invitation, &slot0, 4, nullptr,
                                         &worker) != MOJO_RESULT_OK) {
    return 95;
  }
  t.Close(invitation);

  int exit_code = 0;
  for (;;) {
    if (!test::WaitForSignals(t, worker,
                              MOJO_SIGNAL_READABLE | MOJO_SIGNAL_PEER_CLOSED)) {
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
